// Streamable HTTP at /mcp.
import { clientSuite } from './lib/suite.mjs';

clientSuite('streamable');
