"""Relay connector: tunnels the local stack servers named in its configuration.

    python connector/connector.py <connector.config.json>

This build logs what it would tunnel and watches the configuration; it opens
no listening port. The access token is used only for the relay and never
written to a log.
"""

import json
import logging
import os
import signal
import socket
import sys
import threading
from urllib.parse import urlsplit, urlunsplit

log = logging.getLogger("connector")
POLL_SECONDS = float(os.environ.get("CONNECTOR_POLL_SECONDS", "2"))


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
    if not isinstance(doc.get("servers", {}), dict):
        raise ConfigError("'servers' in %s is not an object" % path)
    return doc


def shown_url(url):
    """The relay URL fit for a log: credentials in it are masked."""
    parts = urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port:
        host += ":%d" % parts.port
    return urlunsplit((parts.scheme, "***@" + host, parts.path, parts.query, parts.fragment))


def local_target(address):
    """(host, port) of a local server address such as http://127.0.0.1:8766, or None."""
    if not isinstance(address, str):
        return None
    parts = urlsplit(address)
    try:
        port = parts.port or {"http": 80, "https": 443}.get(parts.scheme)
    except ValueError:
        return None
    if parts.scheme not in ("http", "https") or not parts.hostname or not port:
        return None
    return parts.hostname, port


def reachable(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def describe(doc):
    relay = doc.get("relay_url") or ""
    token = doc.get("token") or ""
    if relay:
        log.info("relay %s, token %s", shown_url(relay), "set" if token else "unset")
    else:
        log.warning("no relay_url configured; nothing is tunnelled until one is set")
    servers = doc.get("servers") or {}
    if not servers:
        log.info("no servers registered")
    for name, address in servers.items():
        target = local_target(address)
        if target is None:
            log.warning("ignoring '%s': address %r is not an http(s) URL with a port", name, address)
            continue
        state = "reachable" if reachable(*target) else "not reachable yet"
        log.info("would tunnel /%s/sse -> %s (%s)", name, address, state)


def _stamp(path):
    try:
        st = os.stat(path)
        return st.st_mtime_ns, st.st_size
    except OSError:
        return None


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s.%(msecs)03d %(levelname)s connector: %(message)s",
                        datefmt="%Y-%m-%d %H:%M:%S")
    if len(argv) != 1 or argv[0].startswith("-"):
        print("usage: connector.py <connector.config.json>", file=sys.stderr)
        return 2
    path = os.path.abspath(argv[0])
    try:
        doc = load(path)
    except ConfigError as exc:
        print("connector: %s" % exc, file=sys.stderr)
        return 2

    stop = threading.Event()

    def on_signal(signum, _frame):
        log.info("signal %d: stopping", signum)
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print("connector: running with %s" % path, flush=True)
    describe(doc)
    stamp = _stamp(path)
    while not stop.wait(POLL_SECONDS):
        now = _stamp(path)
        if now == stamp:
            continue
        stamp = now
        try:
            doc = load(path)
        except ConfigError as exc:
            # Keep tunnelling what we had; a half-written file is fixed by the next write.
            log.warning("%s; keeping the previous configuration", exc)
            continue
        log.info("configuration changed")
        describe(doc)
    print("connector: stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
