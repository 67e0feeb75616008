"""The `connector`: installed from its requirements file, logs its tunnels, never its token."""

import json
import os
import socket
import unittest

from support import TreeTestCase

TOKEN = "tok-0123456789-secret"


class Connector(TreeTestCase):
    TREE = "connector"
    PIP_ARGS = ["-r", "connector/requirements.txt"]

    def write_config(self, doc):
        path = os.path.join(self.work, "connector.config.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc, indent=2))
        return path

    def test_runs_until_sigterm_and_follows_the_file(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self.addCleanup(listener.close)
        live = "http://127.0.0.1:%d" % listener.getsockname()[1]
        path = self.write_config({"servers": {"onec": live, "querydb": "http://127.0.0.1:1",
                                              "odd": "ftp://x"},
                                  "relay_url": "https://user:pw@relay.example/", "token": TOKEN})
        server = self.launch("connector/connector.py", path, extra_env={"CONNECTOR_POLL_SECONDS": "0.1"})
        server.wait_for(r"would tunnel /onec/sse -> %s \(reachable\)" % live)
        server.wait_for(r"would tunnel /querydb/sse -> http://127.0.0.1:1 \(not reachable yet\)")
        server.wait_for(r"ignoring 'odd'")
        # No listening socket of its own (and no socket at all once the probes are done).
        fds = os.listdir("/proc/%d/fd" % server.proc.pid)
        links = [os.readlink("/proc/%d/fd/%s" % (server.proc.pid, fd)) for fd in fds]
        self.assertFalse([l for l in links if l.startswith("socket:")])

        self.write_config({"servers": {"syntax": "http://127.0.0.1:8770"}, "relay_url": "https://r2",
                           "token": ""})
        server.wait_for(r"configuration changed")
        server.wait_for(r"relay https://r2, token unset")
        self.write_config("{half")
        server.wait_for(r"keeping the previous configuration")
        self.assertEqual(server.terminate(), 0)
        log = server.text()
        self.assertIn("relay https://***@relay.example/, token set", log)
        self.assertIn("connector: stopped", log)
        self.assertNotIn(TOKEN, log)
        self.assertNotIn("pw@", log)

    def test_refuses_bad_start(self):
        cases = [([os.path.join(self.work, "absent.json")], "configuration file not found"),
                 ([self.write_config('{"servers": []}')], "'servers' in"),
                 ([], "usage: connector.py")]
        for args, message in cases:
            with self.subTest(args=args):
                server = self.launch("connector/connector.py", *args)
                self.assertEqual(server.proc.wait(timeout=30), 2)
                self.assertIn(message, server.text())


if __name__ == "__main__":
    unittest.main()
