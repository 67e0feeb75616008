"""The `querydb` server: placeholders filled from its environment, passwords never shown."""

import json
import os
import unittest

from support import TreeTestCase

PASSWORD = "s3cr3t-Pa55-value"
CONFIG = {
    "databases": {
        "acme prod": {"type": "server", "srvr": "app01", "ref": "acme", "readonly": True,
                      "user": "${QV_ACME_PROD_USER}", "password": "${QV_ACME_PROD_PASS}"},
        "local": {"type": "file", "file": "/srv/ib/local", "user": "${QV_LOCAL_USER}",
                  "password": "${QV_LOCAL_PASS}"},
        "sneaky": {"type": "file", "file": "${HOME}", "user": "${SECRET_TOKEN}",
                   "password": "${QV_SNEAKY_PASS}"},
    },
    "default": "acme prod",
    "limits": {"max_rows": 100, "timeout_sec": 30, "max_query_chars": 50000},
}


class QuerydbServer(TreeTestCase):
    TREE = "querydb"

    def write_config(self, doc):
        path = os.path.join(self.work, "querydb.config.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc, indent=2))
        return path

    def start(self, config, extra_env):
        server = self.launch("server.py", "--config", config, "--transport", "sse",
                             "--host", "127.0.0.1", "--port", "0", extra_env=extra_env)
        return server, server.port()

    def test_placeholders_expanded_and_password_never_shown(self):
        env = {"QV_ACME_PROD_USER": "Admin", "QV_ACME_PROD_PASS": PASSWORD,
               "QV_LOCAL_USER": "Кладовщик", "QV_SNEAKY_PASS": "", "SECRET_TOKEN": "tok-123"}
        server, port = self.start(self.write_config(CONFIG), env)
        client = self.connect(port)
        client.initialize()
        self.assertEqual([t["name"] for t in client.request("tools/list")["result"]["tools"]],
                         ["list_databases", "get_database"])
        answers = []
        listed, is_error = client.call("list_databases")
        answers.append(json.dumps(listed, ensure_ascii=False))
        self.assertFalse(is_error)
        self.assertEqual(listed["default"], "acme prod")
        self.assertEqual(listed["limits"]["max_rows"], 100)
        by_name = {d["name"]: d for d in listed["databases"]}
        self.assertEqual(by_name["acme prod"], {
            "name": "acme prod", "type": "server", "srvr": "app01", "ref": "acme",
            "readonly": True, "user": "Admin", "password": "set"})
        self.assertEqual((by_name["local"]["user"], by_name["local"]["password"]), ("Кладовщик", "unset"))
        # Only QV_ variables are expanded: a configuration cannot read other secrets.
        self.assertEqual((by_name["sneaky"]["file"], by_name["sneaky"]["user"]), ("${HOME}", "${SECRET_TOKEN}"))
        self.assertEqual(by_name["sneaky"]["password"], "unset")

        default, _ = client.call("get_database")
        answers.append(json.dumps(default, ensure_ascii=False))
        self.assertEqual(default["connection_string"], 'Srvr="app01";Ref="acme";Usr="Admin";')
        self.assertEqual(default["unset_variables"], [])
        local, _ = client.call("get_database", name="local")
        self.assertEqual(local["connection_string"], 'File="/srv/ib/local";Usr="Кладовщик";')
        self.assertEqual(local["unset_variables"], ["QV_LOCAL_PASS"])
        text, is_error = client.call("get_database", name="nope")
        self.assertTrue(is_error)
        self.assertEqual(text, "no database named 'nope'; configured: ['acme prod', 'local', 'sneaky']")

        self.assertEqual(server.terminate(), 0)
        log = server.text()
        self.assertIn("database 'acme prod' (server): user set, password set", log)
        self.assertIn("unset variables: QV_LOCAL_PASS", log)
        for text in answers + [log]:
            self.assertNotIn(PASSWORD, text)

    def test_bad_configuration(self):
        cases = [("{not json", "cannot read"), ("[1, 2]", "does not hold a JSON object"),
                 ('{"databases": []}', "'databases' in")]
        for text, message in cases:
            with self.subTest(text=text):
                server = self.launch("server.py", "--config", self.write_config(text),
                                     "--transport", "sse", "--host", "127.0.0.1", "--port", "0")
                self.assertEqual(server.proc.wait(timeout=30), 2)
                self.assertIn(message, server.text())
        server = self.launch("server.py", "--config", os.path.join(self.work, "absent.json"),
                             "--port", "0")
        self.assertEqual(server.proc.wait(timeout=30), 2)
        self.assertIn("configuration file not found", server.text())


if __name__ == "__main__":
    unittest.main()
