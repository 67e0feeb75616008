"""A small MCP server: JSON-RPC over the legacy HTTP+SSE transport or stdio.

Standard library only, so the server installs with no network. The same
file is carried by every stack server tree (each tree installs on its own);
keep the copies identical.
"""

import json
import logging
import queue
import signal
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SUPPORTED_VERSIONS = ("2024-11-05", "2025-03-26", "2025-06-18")
MAX_BODY = 4 * 1024 * 1024
KEEPALIVE_SECONDS = 15.0

log = logging.getLogger("mcp")


class ToolError(Exception):
    """A failure the caller should read: answered as a tool result with isError."""


def setup_logging(unit):
    logging.basicConfig(
        stream=sys.stderr,
        level=logging.INFO,
        format="%(asctime)s.%(msecs)03d %(levelname)s " + unit + ": %(message)s",
        datefmt="%Y-%m-%d %H:%M:%S",
    )


class Tool:
    """One tool: `params` is a list of (name, json type, required, description)."""

    def __init__(self, name, description, params, handler):
        self.name = name
        self.description = description
        self.params = params
        self.handler = handler

    def schema(self):
        props = {}
        required = []
        for pname, ptype, req, pdesc in self.params:
            props[pname] = {"type": ptype, "description": pdesc}
            if req:
                required.append(pname)
        schema = {"type": "object", "properties": props}
        if required:
            schema["required"] = required
        return schema

    def check(self, args):
        if not isinstance(args, dict):
            raise ToolError("arguments must be an object")
        known = {p[0]: p for p in self.params}
        for pname, ptype, req, _ in self.params:
            if req and pname not in args:
                raise ToolError("missing required argument '%s'" % pname)
        for key, value in args.items():
            if key not in known:
                raise ToolError("unknown argument '%s'" % key)
            ptype = known[key][1]
            if value is None and not known[key][2]:
                continue
            ok = {
                "string": isinstance(value, str),
                "integer": isinstance(value, int) and not isinstance(value, bool),
                "boolean": isinstance(value, bool),
            }.get(ptype, True)
            if not ok:
                raise ToolError("argument '%s' must be of type %s" % (key, ptype))


class McpServer:
    def __init__(self, name, version, tools, instructions=None):
        self.name = name
        self.version = version
        self.tools = {t.name: t for t in tools}
        self.instructions = instructions

    # -- JSON-RPC -------------------------------------------------------

    def handle(self, message):
        """Answers one decoded JSON-RPC message; None for notifications."""
        if isinstance(message, list):
            answers = [a for a in (self.handle(m) for m in message) if a is not None]
            return answers or None
        if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
            return _error(None, -32600, "Invalid Request")
        method = message.get("method")
        msg_id = message.get("id")
        if not isinstance(method, str):
            # A response from the client (we send no requests): nothing to say.
            return None if "result" in message or "error" in message else _error(msg_id, -32600, "Invalid Request")
        if "id" not in message:
            return None
        params = message.get("params") or {}
        try:
            if method == "initialize":
                return _result(msg_id, self._initialize(params))
            if method == "ping":
                return _result(msg_id, {})
            if method == "tools/list":
                return _result(msg_id, {"tools": [
                    {"name": t.name, "description": t.description, "inputSchema": t.schema()}
                    for t in self.tools.values()
                ]})
            if method == "tools/call":
                return self._call(msg_id, params)
            return _error(msg_id, -32601, "Method not found: %s" % method)
        except Exception:  # a fault of ours must not take the session down
            log.exception("%s failed", method)
            return _error(msg_id, -32603, "Internal error")

    def _initialize(self, params):
        asked = params.get("protocolVersion") if isinstance(params, dict) else None
        version = asked if asked in SUPPORTED_VERSIONS else SUPPORTED_VERSIONS[-1]
        answer = {
            "protocolVersion": version,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": self.name, "version": self.version},
        }
        if self.instructions:
            answer["instructions"] = self.instructions
        return answer

    def _call(self, msg_id, params):
        if not isinstance(params, dict) or not isinstance(params.get("name"), str):
            return _error(msg_id, -32602, "Invalid params: tool name missing")
        tool = self.tools.get(params["name"])
        if tool is None:
            return _error(msg_id, -32602, "Unknown tool: %s" % params["name"])
        args = params.get("arguments") or {}
        try:
            tool.check(args)
            value = tool.handler(**{k: v for k, v in args.items() if v is not None})
        except ToolError as exc:
            return _result(msg_id, {"content": [{"type": "text", "text": str(exc)}], "isError": True})
        text = json.dumps(value, ensure_ascii=False, indent=2)
        return _result(msg_id, {"content": [{"type": "text", "text": text}], "isError": False})

    # -- transports -----------------------------------------------------

    def serve_stdio(self):
        log.info("%s: serving MCP over stdio", self.name)
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                message = json.loads(line)
            except ValueError:
                answer = _error(None, -32700, "Parse error")
            else:
                answer = self.handle(message)
            if answer is not None:
                sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
                sys.stdout.flush()

    def serve_sse(self, host, port):
        """Serves until SIGTERM or SIGINT; returns the process exit code."""
        httpd = _SseHttpServer((host, port), _SseHandler)
        httpd.mcp = self
        stopping = threading.Event()
        httpd.stopping = stopping

        def stop(signum, _frame):
            if stopping.is_set():
                return
            stopping.set()
            log.info("signal %d: stopping", signum)
            # shutdown() waits for serve_forever, which runs in this very thread.
            threading.Thread(target=httpd.shutdown, daemon=True).start()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        bound = httpd.server_address[1]
        # The start line goes to stdout so that a supervisor's log shows where we listen.
        print("%s: serving MCP over SSE on http://%s:%d/sse" % (self.name, host, bound), flush=True)
        try:
            httpd.serve_forever(poll_interval=0.2)
        finally:
            httpd.server_close()
        print("%s: stopped" % self.name, flush=True)
        return 0


class _SseHttpServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sessions = {}
        self.sessions_lock = threading.Lock()


def _origin_allowed(origin):
    # Browsers send Origin; a page elsewhere must not reach a loopback server
    # through DNS rebinding. Clients that are not browsers send none.
    if not origin:
        return True
    host = urlsplit(origin).hostname or ""
    return host in ("localhost", "127.0.0.1", "::1")


class _SseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stack-mcp"

    def log_message(self, fmt, *args):
        log.debug("%s %s", self.address_string(), fmt % args)

    def _plain(self, code, text):
        body = text.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if not _origin_allowed(self.headers.get("Origin")):
            return self._plain(403, "Forbidden origin")
        if urlsplit(self.path).path != "/sse":
            return self._plain(404, "Not Found")
        session_id = uuid.uuid4().hex
        outbox = queue.Queue()
        with self.server.sessions_lock:
            self.server.sessions[session_id] = outbox
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        log.info("session %s opened", session_id)
        try:
            self._event("endpoint", "/messages/?session_id=" + session_id)
            while not self.server.stopping.is_set():
                try:
                    answer = outbox.get(timeout=0.25)
                except queue.Empty:
                    self._tick()
                    continue
                self._event("message", json.dumps(answer, ensure_ascii=False))
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            with self.server.sessions_lock:
                self.server.sessions.pop(session_id, None)
            log.info("session %s closed", session_id)

    _idle = 0.0

    def _tick(self):
        self._idle += 0.25
        if self._idle >= KEEPALIVE_SECONDS:
            self._idle = 0.0
            self.wfile.write(b": ping\n\n")
            self.wfile.flush()

    def _event(self, name, data):
        self._idle = 0.0
        lines = "".join("data: %s\n" % part for part in data.split("\n"))
        self.wfile.write(("event: %s\n%s\n" % (name, lines)).encode("utf-8"))
        self.wfile.flush()

    def do_POST(self):
        if not _origin_allowed(self.headers.get("Origin")):
            return self._plain(403, "Forbidden origin")
        parts = urlsplit(self.path)
        if parts.path not in ("/messages/", "/messages"):
            return self._plain(404, "Not Found")
        session_id = (parse_qs(parts.query).get("session_id") or [""])[0]
        with self.server.sessions_lock:
            outbox = self.server.sessions.get(session_id)
        if outbox is None:
            return self._plain(404, "Could not find session")
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._plain(411, "Length Required")
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            return self._plain(413, "Payload Too Large")
        body = self.rfile.read(length)
        try:
            message = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return self._plain(400, "Could not parse message")
        self._plain(202, "Accepted")
        answer = self.server.mcp.handle(message)
        if answer is not None:
            outbox.put(answer)


def _result(msg_id, result):
    return {"jsonrpc": "2.0", "id": msg_id, "result": result}


def _error(msg_id, code, message):
    return {"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}}
