"""How the trees install: the shared MCP module is the same everywhere, and the in-tree
backend also serves wheel builds and wheelhouse installs, all without an index."""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from support import HOST_PYTHON, SERVERS_DIR, install_tree, pip_env, venv_python

MCP_COPIES = ["onec/onec_mcp/mcp_sse.py", "querydb/querydb_mcp/mcp_sse.py", "syntax/src/mcp_sse.py"]
BACKEND_COPIES = ["onec/_build/backend.py", "querydb/_build/backend.py", "syntax/_build/backend.py"]


def wheelhouse(target):
    """The interpreter's bundled wheels plus Debian's wheel wheel, as an operator would stage them."""
    bundled = subprocess.run([HOST_PYTHON, "-c", "import ensurepip, os; "
                              "print(os.path.join(os.path.dirname(ensurepip.__file__), '_bundled'))"],
                             stdout=subprocess.PIPE, check=True).stdout.decode().strip()
    os.makedirs(target)
    for folder in (bundled, "/usr/share/python-wheels"):
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.endswith(".whl"):
                    shutil.copy(os.path.join(folder, name), target)
    return target


class Packaging(unittest.TestCase):
    def test_shared_files_are_identical_copies(self):
        for copies in (MCP_COPIES, BACKEND_COPIES):
            first = os.path.join(SERVERS_DIR, copies[0])
            for other in copies[1:]:
                with self.subTest(file=other):
                    self.assertTrue(filecmp.cmp(first, os.path.join(SERVERS_DIR, other), shallow=False),
                                    "%s differs from %s" % (other, copies[0]))

    def test_contract_files_present(self):
        for rel in ["onec/server.py", "onec/pyproject.toml", "querydb/server.py", "querydb/pyproject.toml",
                    "syntax/src/cli.py", "syntax/src/__init__.py", "syntax/pyproject.toml",
                    "connector/connector/connector.py", "connector/connector/requirements.txt"]:
            with self.subTest(file=rel):
                self.assertTrue(os.path.isfile(os.path.join(SERVERS_DIR, rel)))

    def test_wheelhouse_install_and_wheel_build(self):
        work = tempfile.mkdtemp(prefix="stack-packaging-")
        self.addCleanup(shutil.rmtree, work, True)
        wh = wheelhouse(os.path.join(work, "wheels"))
        # The installer's wheelhouse form: --no-index --find-links <dir> -e .
        tree = install_tree("querydb", work, ["--find-links", wh, "-e", "."])
        python = venv_python(tree)
        # Editable: the tree itself is imported, from any directory.
        where = subprocess.run([python, "-c", "import querydb_mcp; print(querydb_mcp.__file__)"],
                               cwd=work, stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        self.assertEqual(os.path.dirname(os.path.dirname(where)), tree)
        listed = subprocess.run([python, "-m", "pip", "list", "--format=freeze"], env=pip_env(),
                                stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("quorvel-querydb-server==0.1.0", listed)

        # A plain wheel holds the package and valid metadata, and nothing of the tree's scripts.
        out = os.path.join(work, "dist")
        done = subprocess.run([python, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w", out, tree],
                              env=pip_env(PIP_NO_INDEX="1"), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        self.assertEqual(done.returncode, 0, done.stdout.decode())
        wheel = os.path.join(out, "quorvel_querydb_server-0.1.0-py3-none-any.whl")
        with zipfile.ZipFile(wheel) as zf:
            names = zf.namelist()
            record = zf.read("quorvel_querydb_server-0.1.0.dist-info/RECORD").decode()
        self.assertIn("querydb_mcp/databases.py", names)
        self.assertNotIn("server.py", names)
        self.assertFalse([n for n in names if n.startswith("_build/")])
        self.assertIn("querydb_mcp/databases.py,sha256=", record)


if __name__ == "__main__":
    unittest.main()
