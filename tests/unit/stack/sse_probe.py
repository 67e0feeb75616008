"""Connects to a started stack server over SSE as an MCP client would and
prints, as one JSON line, its name, its tools and the answer of one call.

    python3 sse_probe.py <port> [<tool> <json arguments>]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["QUORVEL_SOURCE_DIR"], "tests", "stack-servers"))
from support import SseClient  # noqa: E402

port = int(sys.argv[1])
client = SseClient(port)
try:
    info = client.initialize()
    tools = [t["name"] for t in client.request("tools/list")["result"]["tools"]]
    out = {"server": info["serverInfo"]["name"], "tools": tools}
    if len(sys.argv) > 2:
        value, is_error = client.call(sys.argv[2], **json.loads(sys.argv[3]))
        out["result"], out["is_error"] = value, is_error
    print(json.dumps(out, ensure_ascii=False))
finally:
    client.close()
