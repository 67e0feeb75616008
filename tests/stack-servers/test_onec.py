"""The `onec` server from an offline editable install, launched as the stack manager does."""

import json
import os
import subprocess
import unittest

from support import TreeTestCase, free_port

EXPORT_FILES = {
    "Catalogs/Goods.xml": "<MetaDataObject><Catalog><Properties><Name>Goods</Name>"
                          "</Properties></Catalog></MetaDataObject>",
    "Catalogs/Goods/Ext/ObjectModule.bsl": "// not XML",
    "Documents/GoodsReceipt.xml": "<MetaDataObject><Document><Properties><Name>GoodsReceipt</Name>"
                                  "<Attribute><Name>Warehouse</Name></Attribute></Properties>"
                                  "</Document></MetaDataObject>",
    "CommonModules/Utils.xml": "<MetaDataObject><CommonModule><Properties><Name>Utils</Name>"
                               "</Properties></CommonModule></MetaDataObject>",
}


class OnecServer(TreeTestCase):
    TREE = "onec"

    def make_export(self, name, files):
        root = os.path.join(self.work, "exports", name)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def write_config(self, text):
        path = os.path.join(self.work, "onec.configs.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start(self, config_file, port=0):
        server = self.launch("server.py", "--config-file", config_file, "--transport", "sse",
                             "--host", "127.0.0.1", "--port", str(port))
        return server, server.port()

    def test_round_trip_both_config_forms_and_sigterm(self):
        trade = self.make_export("trade", EXPORT_FILES)
        hr = self.make_export("hr", {"Catalogs/Employees.xml": "<Name>Employees</Name>"})
        missing = os.path.join(self.work, "exports", "gone")
        forms = {
            # as the stack manager writes it: the list form, with server defaults
            "list": "configs:\n- name: trade\n  path: %s\n- name: gone\n  path: '%s'\n- %s\n"
                    "transport: sse\nhost: 127.0.0.1\nport: 8766\nrag: false\n" % (trade, missing, hr),
            # as a person may write it: a mapping of name to path
            "mapping": "configs:\n  trade: \"%s\"\n  gone: %s\n  hr: %s  # people\n" % (trade, missing, hr),
        }
        for form, text in forms.items():
            with self.subTest(form=form):
                port = free_port()
                server, bound = self.start(self.write_config(text), port)
                self.assertEqual(bound, port)
                client = self.connect(port)
                self.assertEqual(client.content_type, "text/event-stream")
                self.assertRegex(client.endpoint, r"^/messages/\?session_id=[0-9a-f]+$")
                init = client.initialize()
                self.assertEqual(init["protocolVersion"], "2024-11-05")
                self.assertEqual(init["serverInfo"]["name"], "onec")
                self.assertIn("tools", init["capabilities"])
                names = [t["name"] for t in client.request("tools/list")["result"]["tools"]]
                self.assertEqual(names, ["list_configs", "search_objects"])

                listed, is_error = client.call("list_configs")
                self.assertFalse(is_error)
                self.assertEqual(listed["count"], 3)
                exists = {(c.get("name") or c["path"]): c["exists"] for c in listed["configs"]}
                expected_hr = "hr" if form == "mapping" else hr
                self.assertEqual(exists, {"trade": True, "gone": False, expected_hr: True})

                found, _ = client.call("search_objects", query="goods")
                self.assertEqual(sorted(m["file"] for m in found["matches"]),
                                 ["Catalogs/Goods.xml", "Documents/GoodsReceipt.xml"])
                self.assertEqual({m["kind"] for m in found["matches"]}, {"Catalogs", "Documents"})
                # a <Name> tag inside a file counts as well as the file's own name
                found, _ = client.call("search_objects", query="WAREHOUSE")
                self.assertEqual([m["names"] for m in found["matches"]], [["Warehouse"]])
                found, _ = client.call("search_objects", query="employ", config="trade")
                self.assertEqual(found["count"], 0)

                self.assertEqual(server.terminate(), 0)
                self.assertIn("onec: stopped", server.text())

    def test_file_changes_are_seen_without_restart_and_errors_are_tool_errors(self):
        config = self.write_config("")
        server, port = self.start(config)
        client = self.connect(port)
        client.initialize()
        listed, _ = client.call("list_configs")
        self.assertEqual(listed["count"], 0)

        export = self.make_export("acc", {"Catalogs/Accounts.xml": "<Name>Accounts</Name>"})
        self.write_config("configs:\n- name: acc\n  path: %s\n" % export)
        found, is_error = client.call("search_objects", query="account", limit=1)
        self.assertFalse(is_error)
        self.assertEqual(found["matches"][0]["names"], ["Accounts"])

        cases = [
            ({"query": "x", "config": "nope"}, "no registered export named 'nope'"),
            ({"query": "  "}, "query must not be empty"),
            ({"query": 5}, "argument 'query' must be of type string"),
            ({}, "missing required argument 'query'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                text, is_error = client.call("search_objects", **args)
                self.assertTrue(is_error)
                self.assertEqual(text, message)
        self.write_config("configs: [unclosed\n")
        text, is_error = client.call("list_configs")
        self.assertTrue(is_error)
        self.assertIn("flow collection not closed", text)
        self.assertEqual(server.terminate(), 0)

    def test_protocol_errors(self):
        server, port = self.start(self.write_config("configs: []\n"))
        client = self.connect(port)
        self.assertEqual(client.request("tools/call", {"name": "no_such_tool"})["error"]["message"],
                         "Unknown tool: no_such_tool")
        self.assertEqual(client.request("no/such/method")["error"]["code"], -32601)
        self.assertEqual(client.request("ping")["result"], {})
        self.assertEqual(client.post(b"{not json")[0], 400)
        self.assertEqual(client.post({"jsonrpc": "2.0", "id": 1, "method": "ping"},
                                     path="/messages/?session_id=unknown")[0], 404)
        # A newer client version is answered with its own version when we know it.
        answer = client.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                               "clientInfo": {"name": "t", "version": "0"}})
        self.assertEqual(answer["result"]["protocolVersion"], "2025-06-18")
        self.assertEqual(server.terminate(), 0)

    def test_stdio_transport(self):
        lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}},
                 {"jsonrpc": "2.0", "method": "notifications/initialized"},
                 {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                  "params": {"name": "list_configs", "arguments": {}}}]
        done = subprocess.run([self.python, "server.py", "--config-file", self.write_config("configs: []\n"),
                               "--transport", "stdio"], cwd=self.tree, timeout=60,
                              input="\n".join(json.dumps(l) for l in lines).encode() + b"\n{oops\n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr)
        answers = [json.loads(l) for l in done.stdout.decode().splitlines()]
        self.assertEqual([a.get("id") for a in answers], [1, 2, None])
        self.assertEqual(json.loads(answers[1]["result"]["content"][0]["text"])["count"], 0)
        self.assertEqual(answers[2]["error"]["code"], -32700)

    def test_unreadable_config_stops_start(self):
        server = self.launch("server.py", "--config-file", self.write_config("a: &anchor 1\n"),
                             "--transport", "sse", "--host", "127.0.0.1", "--port", "0")
        self.assertEqual(server.proc.wait(timeout=30), 2)
        self.assertIn("unsupported YAML construct", server.text())


if __name__ == "__main__":
    unittest.main()
