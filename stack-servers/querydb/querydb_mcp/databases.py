"""Reads querydb.config.json and fills its credential placeholders.

The file never holds a credential: it names environment variables as
`${QV_<SLUG>_USER}` / `${QV_<SLUG>_PASS}`, set by whoever starts the server.
Only `QV_` variables are expanded, so a configuration file cannot pull
other secrets of the environment into an answer.
"""

import json
import re

_PLACEHOLDER = re.compile(r"\$\{(QV_[A-Za-z0-9_]*)\}")
DEFAULT_LIMITS = {"max_rows": 100, "timeout_sec": 30, "max_query_chars": 50000}


class ConfigError(Exception):
    pass


def load(path):
    try:
        with open(path, encoding="utf-8-sig") as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise ConfigError("configuration file not found: %s" % path)
    except (OSError, ValueError) as exc:
        raise ConfigError("cannot read %s: %s" % (path, exc))
    if not isinstance(doc, dict):
        raise ConfigError("%s does not hold a JSON object" % path)
    if not isinstance(doc.get("databases", {}), dict):
        raise ConfigError("'databases' in %s is not an object" % path)
    return doc


def expand(text, environ):
    """(expanded text, names of the variables it referred to that are unset)."""
    missing = []

    def fill(match):
        name = match.group(1)
        if name not in environ:
            missing.append(name)
        return environ.get(name, "")

    return _PLACEHOLDER.sub(fill, text), missing


class Database:
    """One configured infobase with its credentials resolved; `password` never leaves it."""

    def __init__(self, name, entry, environ):
        if not isinstance(entry, dict):
            entry = {}
        self.name = name
        self.type = entry.get("type") or ("file" if entry.get("file") else "server")
        self.file = str(entry.get("file") or "")
        self.srvr = str(entry.get("srvr") or "")
        self.ref = str(entry.get("ref") or "")
        self.readonly = bool(entry.get("readonly", self.type != "file"))
        self.user, missing_user = expand(str(entry.get("user") or ""), environ)
        self._password, missing_pass = expand(str(entry.get("password") or ""), environ)
        self.missing = missing_user + missing_pass

    @property
    def password_state(self):
        return "set" if self._password else "unset"

    def connection_string(self):
        """The infobase connection string without its password."""
        if self.type == "file":
            parts = ['File="%s"' % self.file]
        else:
            parts = ['Srvr="%s"' % self.srvr, 'Ref="%s"' % self.ref]
        if self.user:
            parts.append('Usr="%s"' % self.user)
        return ";".join(parts) + ";"

    def summary(self):
        out = {"name": self.name, "type": self.type}
        if self.type == "file":
            out["file"] = self.file
        else:
            out.update({"srvr": self.srvr, "ref": self.ref})
        out.update({"readonly": self.readonly, "user": self.user, "password": self.password_state})
        return out


def databases(doc, environ):
    return [Database(name, entry, environ) for name, entry in (doc.get("databases") or {}).items()]


def limits(doc):
    out = dict(DEFAULT_LIMITS)
    if isinstance(doc.get("limits"), dict):
        out.update(doc["limits"])
    return out
