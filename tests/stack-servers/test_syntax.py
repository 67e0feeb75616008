"""The `syntax` server: `build --hbk` writes an index it finds again, `serve` searches it."""

import os
import shutil
import subprocess
import unittest

from support import TreeTestCase

# A help file stand-in: binary noise around pages in two encodings.
HBK = (b"\x00\x01\xffHBK\x02" + "<html><h1>ЗапросВыполнить</h1> Query.Execute Запрос Запрос "
       "НайтиПоКоду FindByCode</html>".encode("utf-8") + b"\x00" * 8
       + "<p>СтрНайти StrFind</p>".encode("utf-16-le") + b"\x10\x11")


class SyntaxServer(TreeTestCase):
    TREE = "syntax"

    def run_cli(self, *args):
        return subprocess.run([self.python, "-m", "src.cli"] + list(args), cwd=self.tree,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def write_hbk(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_build_then_serve_finds_words(self):
        done = self.run_cli("build", "--hbk", self.write_hbk("shcntx_ru.hbk", HBK))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRegex(done.stdout.decode(), r"indexed \d+ distinct words")
        self.assertTrue(os.path.isfile(os.path.join(self.tree, "index", "syntax.db")))

        server = self.launch("-m", "src.cli", "serve", "--transport", "sse",
                             "--host", "127.0.0.1", "--port", "0")
        client = self.connect(server.port())
        self.assertEqual(client.initialize()["serverInfo"]["name"], "syntax")
        self.assertEqual([t["name"] for t in client.request("tools/list")["result"]["tools"]],
                         ["search_syntax", "index_info"])
        found, is_error = client.call("search_syntax", query="запрос")
        self.assertFalse(is_error)
        # exact match first, then the longer word that contains it
        self.assertEqual(found["words"], [{"word": "Запрос", "count": 2},
                                          {"word": "ЗапросВыполнить", "count": 1}])
        for query, word in [("findby", "FindByCode"), ("strfind", "StrFind"), ("СТРНАЙ", "СтрНайти"),
                            ("execute", "Execute")]:
            with self.subTest(query=query):
                found, _ = client.call("search_syntax", query=query)
                self.assertIn(word, [w["word"] for w in found["words"]])
        # LIKE wildcards in a query are taken literally
        found, _ = client.call("search_syntax", query="%")
        self.assertEqual(found["count"], 0)
        info, _ = client.call("index_info")
        self.assertEqual(info["source"], os.path.join(self.work, "shcntx_ru.hbk"))

        # A rebuild while serving is seen by the next search.
        self.assertEqual(self.run_cli("build", "--hbk", self.write_hbk("other.hbk", b"Rebuilt words")).returncode, 0)
        found, _ = client.call("search_syntax", query="запрос")
        self.assertEqual(found["count"], 0)
        found, _ = client.call("search_syntax", query="rebuilt")
        self.assertEqual(found["words"], [{"word": "Rebuilt", "count": 1}])
        self.assertEqual(server.terminate(), 0)

    def test_build_failures_keep_the_old_index(self):
        self.assertEqual(self.run_cli("build", "--hbk", self.write_hbk("a.hbk", b"Alpha Beta")).returncode, 0)
        missing = self.run_cli("build", "--hbk", os.path.join(self.work, "absent.hbk"))
        self.assertEqual(missing.returncode, 2)
        self.assertIn("hbk file not found", missing.stdout.decode())
        empty = self.run_cli("build", "--hbk", self.write_hbk("empty.hbk", b"\x00\x01 12 \xff"))
        self.assertEqual(empty.returncode, 1)
        self.assertIn("no indexable text", empty.stdout.decode())
        self.assertEqual(self.run_cli("build").returncode, 2)  # --hbk is required

        server = self.launch("-m", "src.cli", "serve", "--transport", "sse",
                             "--host", "127.0.0.1", "--port", "0")
        client = self.connect(server.port())
        client.initialize()
        found, _ = client.call("search_syntax", query="alpha")
        self.assertEqual(found["count"], 1)
        self.assertEqual(server.terminate(), 0)

    def test_serve_without_index_answers_tool_errors(self):
        shutil.rmtree(os.path.join(self.tree, "index"), ignore_errors=True)
        server = self.launch("-m", "src.cli", "serve", "--transport", "sse",
                             "--host", "127.0.0.1", "--port", "0")
        client = self.connect(server.port())
        client.initialize()
        text, is_error = client.call("search_syntax", query="x")
        self.assertTrue(is_error)
        self.assertIn("no index at", text)
        self.assertIn("searches fail until", server.text())
        self.assertEqual(server.terminate(), 0)

    def test_large_file_words_across_chunks(self):
        # Words straddling the reader's 1 MiB chunk boundaries are counted whole.
        filler = b"Filler " * 200000  # 1.4 MB
        data = filler + b"Boundaryword " + filler
        self.assertEqual(self.run_cli("build", "--hbk", self.write_hbk("big.hbk", data)).returncode, 0)
        import sqlite3
        db = sqlite3.connect(os.path.join(self.tree, "index", "syntax.db"))
        counts = dict(db.execute("SELECT word, count FROM words"))
        db.close()
        self.assertEqual(counts, {"Filler": 400000, "Boundaryword": 1})


if __name__ == "__main__":
    unittest.main()
