// Legacy HTTP+SSE: GET /sse opens the stream, POST /messages/?session_id=...
import { clientSuite } from './lib/suite.mjs';

clientSuite('sse');
