"""In-tree build backend: builds this project's wheel with the standard library.

pip resolves a build backend's requirements from a package index before it
can build anything; hosts with no index (and no wheelhouse) could then not
install the server at all. This backend needs nothing, so `pip install -e .`
works offline. The project's name, version and packages come from
pyproject.toml; a package is every top-level directory holding __init__.py.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {"_build", "tests", "__pycache__", ".git", ".venv", "build", "dist"}


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    try:
        import tomllib
        data = tomllib.loads(text).get("project", {})
        name, version = data["name"], data["version"]
        summary = data.get("description", "")
        requires_python = data.get("requires-python", "")
    except ImportError:  # interpreters before 3.11
        def field(key):
            m = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), text, re.M)
            return m.group(1) if m else ""
        name, version = field("name"), field("version")
        summary, requires_python = field("description"), field("requires-python")
    return name, version, summary, requires_python


def _dist_name(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def _metadata():
    name, version, summary, requires_python = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version]
    if summary:
        lines.append("Summary: " + summary)
    if requires_python:
        lines.append("Requires-Python: " + requires_python)
    return "\n".join(lines) + "\n"


def _wheel_name():
    name, version, _, _ = _project()
    return "%s-%s-py3-none-any.whl" % (_dist_name(name), version)


def _dist_info():
    name, version, _, _ = _project()
    return "%s-%s.dist-info" % (_dist_name(name), version)


def _packages():
    for entry in sorted(os.listdir(ROOT)):
        path = os.path.join(ROOT, entry)
        if entry in SKIP_DIRS or entry.startswith("."):
            continue
        if os.path.isfile(os.path.join(path, "__init__.py")):
            yield entry


def _package_files():
    for package in _packages():
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, package)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for filename in sorted(filenames):
                if filename.endswith(".pyc"):
                    continue
                full = os.path.join(dirpath, filename)
                yield os.path.relpath(full, ROOT).replace(os.sep, "/"), full


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def _write_wheel(wheel_directory, members):
    """members: list of (arcname, bytes); adds the dist-info files and RECORD."""
    dist_info = _dist_info()
    members = list(members) + [
        (dist_info + "/METADATA", _metadata().encode("utf-8")),
        (dist_info + "/WHEEL", (
            "Wheel-Version: 1.0\nGenerator: in-tree backend\n"
            "Root-Is-Purelib: true\nTag: py3-none-any\n").encode("utf-8")),
    ]
    record = [_record_line(arc, data) for arc, data in members]
    record.append(dist_info + "/RECORD,,")
    members.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    wheel = _wheel_name()
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as zf:
        for arc, data in members:
            zf.writestr(arc, data)
    return wheel


def _prepare_metadata(metadata_directory):
    dist_info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    return _dist_info()


# -- PEP 517 / PEP 660 hooks ------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    members = []
    for arc, full in _package_files():
        with open(full, "rb") as f:
            members.append((arc, f.read()))
    return _write_wheel(wheel_directory, members)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The tree itself goes on sys.path: edits take effect without reinstalling.
    pth = (ROOT + "\n").encode("utf-8")
    return _write_wheel(wheel_directory, [("_%s_editable.pth" % _dist_name(_project()[0]), pth)])


def build_sdist(sdist_directory, config_settings=None):
    name, version, _, _ = _project()
    base = "%s-%s" % (_dist_name(name), version)
    os.makedirs(sdist_directory, exist_ok=True)
    target = os.path.join(sdist_directory, base + ".tar.gz")
    files = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml")),
             ("_build/backend.py", os.path.abspath(__file__))]
    files += list(_package_files())
    for extra in sorted(os.listdir(ROOT)):
        full = os.path.join(ROOT, extra)
        if os.path.isfile(full) and extra.endswith((".py", ".md")):
            files.append((extra, full))
    with tarfile.open(target, "w:gz") as tf:
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata().encode("utf-8")
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
        for arc, full in files:
            tf.add(full, arcname=base + "/" + arc, recursive=False)
    return base + ".tar.gz"
