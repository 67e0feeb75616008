"""Shared pieces of the stack server tests: a venv per tree, launching, a tiny MCP SSE client."""

import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import urlsplit

SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SERVERS_DIR = os.path.join(SOURCE_DIR, "stack-servers")
# The pyenv shims come first on PATH on developer machines; venvs are made
# from the system interpreter, as the program's installer does.
HOST_PYTHON = os.environ.get("QUORVEL_TEST_PYTHON", "/usr/bin/python3")
COPY_IGNORE = shutil.ignore_patterns(".git", ".venv", "__pycache__", "*.pyc", "log", "logs", "index")


def pip_env(**extra):
    """Our environment with the pip variables this machine may set replaced by known ones."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env.update(extra)
    return env


def venv_python(tree):
    if os.name == "nt":
        return os.path.join(tree, ".venv", "Scripts", "python.exe")
    return os.path.join(tree, ".venv", "bin", "python")


def install_tree(name, workdir, pip_args):
    """Copies stack-servers/<name> into workdir, makes its venv and runs pip there offline."""
    tree = os.path.join(workdir, name)
    shutil.copytree(os.path.join(SERVERS_DIR, name), tree, ignore=COPY_IGNORE)
    subprocess.run([HOST_PYTHON, "-m", "venv", os.path.join(tree, ".venv")], check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    # No index at all: proves nothing has to be downloaded.
    done = subprocess.run([venv_python(tree), "-m", "pip", "install", "-q", "--no-index"] + pip_args,
                          cwd=tree, env=pip_env(PIP_NO_INDEX="1"), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    if done.returncode != 0:
        raise AssertionError("pip install failed:\n" + done.stdout.decode(errors="replace"))
    return tree


class Server:
    """A launched stack server; its output is collected line by line."""

    def __init__(self, argv, cwd, env=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r in:\n%s" % (pattern, self.text()))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("server exited (%s) before %r:\n%s"
                                     % (self.proc.wait(), pattern, self.text()))
            match = re.search(pattern, line)
            if match:
                return match

    def port(self):
        return int(self.wait_for(r"on http://127\.0\.0\.1:(\d+)/sse").group(1))

    def terminate(self, timeout=10):
        """SIGTERM, then the exit code (the process is killed if it lingers)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server ignored SIGTERM:\n" + self.text())

    def dispose(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def text(self):
        time.sleep(0.05)
        return "\n".join(self.output)


class SseClient:
    """The legacy MCP transport: GET /sse for events, POST to the endpoint it names."""

    def __init__(self, port, timeout=15):
        self.port = port
        self.timeout = timeout
        self.events = queue.Queue()
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.request("GET", "/sse", headers={"Accept": "text/event-stream"})
        self.response = self.conn.getresponse()
        if self.response.status != 200:
            raise AssertionError("GET /sse answered %d" % self.response.status)
        self.content_type = self.response.getheader("Content-Type")
        threading.Thread(target=self._read, daemon=True).start()
        kind, data = self.next_event()
        if kind != "endpoint":
            raise AssertionError("first event was %r" % kind)
        self.endpoint = data
        self.next_id = 0

    def _read(self):
        kind, data = None, []
        try:
            for raw in self.response:
                line = raw.decode("utf-8").rstrip("\r\n")
                if not line:
                    if data:
                        self.events.put((kind or "message", "\n".join(data)))
                    kind, data = None, []
                elif line.startswith("event:"):
                    kind = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].lstrip(" ") if line[5:6] == " " else line[5:])
        except (OSError, ValueError):
            pass
        self.events.put(None)

    def next_event(self):
        event = self.events.get(timeout=self.timeout)
        if event is None:
            raise AssertionError("event stream ended")
        return event

    def post(self, message, path=None):
        parts = urlsplit(path or self.endpoint)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        body = message if isinstance(message, bytes) else json.dumps(message).encode()
        conn.request("POST", parts.path + ("?" + parts.query if parts.query else ""), body=body,
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        status, text = response.status, response.read().decode()
        conn.close()
        return status, text

    def request(self, method, params=None):
        self.next_id += 1
        status, text = self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                  "params": params or {}})
        if status != 202:
            raise AssertionError("POST answered %d %s" % (status, text))
        kind, data = self.next_event()
        answer = json.loads(data)
        if kind != "message" or answer.get("id") != self.next_id:
            raise AssertionError("unexpected event %r %r" % (kind, data))
        return answer

    def initialize(self):
        answer = self.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                             "clientInfo": {"name": "test", "version": "0"}})
        status, _ = self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        if status != 202:
            raise AssertionError("initialized notification answered %d" % status)
        return answer["result"]

    def call(self, tool, **arguments):
        """Returns (parsed text or raw text, isError)."""
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        if "error" in answer:
            raise AssertionError("tools/call failed: %r" % answer["error"])
        result = answer["result"]
        text = result["content"][0]["text"]
        try:
            value = json.loads(text)
        except ValueError:
            value = text
        return value, result.get("isError", False)

    def close(self):
        self.response.close()
        self.conn.close()


class TreeTestCase(unittest.TestCase):
    """One installed copy of a tree for the whole class (a venv costs seconds)."""

    TREE = None
    PIP_ARGS = ["-e", "."]

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stack-%s-" % cls.TREE)
        cls.tree = install_tree(cls.TREE, cls.work, cls.PIP_ARGS)
        cls.python = venv_python(cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def launch(self, *args, env=None, extra_env=None):
        full_env = dict(env if env is not None else os.environ)
        full_env.update(extra_env or {})
        server = Server([self.python] + list(args), cwd=self.tree, env=full_env)
        self.addCleanup(server.dispose)
        return server

    def connect(self, port):
        client = SseClient(port)
        self.addCleanup(client.close)
        return client


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
