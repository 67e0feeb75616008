"""Stack server `onec`: MCP over SSE for the configuration exports in onec.configs.yaml.

    python server.py --config-file <onec.configs.yaml> --transport sse --host 127.0.0.1 --port 8766

The configuration file is read again on every call, so exports registered
while the server runs are served at once.
"""

import argparse
import logging
import os
import sys

from onec_mcp import __version__
from onec_mcp.configs import ConfigError, load_file, normalise_configs
from onec_mcp.mcp_sse import McpServer, Tool, ToolError, setup_logging
from onec_mcp.search import search

log = logging.getLogger("onec")


def _read(config_file):
    if not os.path.isfile(config_file):
        return {}
    try:
        return load_file(config_file)
    except (ConfigError, OSError, UnicodeDecodeError) as exc:
        raise ToolError("cannot read %s: %s" % (config_file, exc))


def make_server(config_file):
    def list_configs():
        doc = _read(config_file)
        entries = normalise_configs(doc.get("configs"))
        for entry in entries:
            path = entry.get("path")
            entry["exists"] = isinstance(path, str) and bool(path) and os.path.isdir(path)
        return {"config_file": config_file, "count": len(entries), "configs": entries}

    def search_objects(query, config=None, limit=50):
        if not query.strip():
            raise ToolError("query must not be empty")
        if limit < 1:
            raise ToolError("limit must be at least 1")
        entries = normalise_configs(_read(config_file).get("configs"))
        if config is not None and not any((e.get("name") or e.get("path")) == config for e in entries):
            raise ToolError("no registered export named '%s'" % config)
        matches, searched = search(entries, query.strip(), config, limit)
        return {"query": query, "searched": searched, "count": len(matches), "matches": matches}

    tools = [
        Tool("list_configs",
             "Lists the configuration exports registered for this server, with whether each "
             "export directory exists.", [], list_configs),
        Tool("search_objects",
             "Finds metadata objects (catalogs, documents, registers, common modules...) whose "
             "name contains the query, case-insensitively, in the registered XML exports.",
             [("query", "string", True, "part of an object name"),
              ("config", "string", False, "search only the export of this name"),
              ("limit", "integer", False, "most matches to return (default 50)")],
             search_objects),
    ]
    return McpServer("onec", __version__, tools,
                     instructions="Metadata of registered 1C configuration exports.")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="server.py", description=__doc__.splitlines()[0])
    parser.add_argument("--config-file", required=True)
    parser.add_argument("--transport", choices=["sse", "stdio"])
    parser.add_argument("--host")
    parser.add_argument("--port", type=int)
    args = parser.parse_args(argv)
    setup_logging("onec")

    config_file = os.path.abspath(args.config_file)
    try:
        doc = load_file(config_file) if os.path.isfile(config_file) else {}
    except (ConfigError, OSError, UnicodeDecodeError) as exc:
        print("onec: cannot read %s: %s" % (config_file, exc), file=sys.stderr)
        return 2
    if not os.path.isfile(config_file):
        log.warning("%s does not exist yet; serving no exports until it does", config_file)
    # Command-line values win; the file's server defaults fill the rest.
    transport = args.transport or doc.get("transport") or "sse"
    host = args.host or doc.get("host") or "127.0.0.1"
    port = args.port if args.port is not None else int(doc.get("port") or 8766)
    if doc.get("rag") is False:
        log.info("semantic search disabled (rag: false); name search only")
    log.info("%d export(s) registered in %s", len(normalise_configs(doc.get("configs"))), config_file)

    server = make_server(config_file)
    if transport == "stdio":
        server.serve_stdio()
        return 0
    if transport != "sse":
        print("onec: unsupported transport '%s'" % transport, file=sys.stderr)
        return 2
    try:
        return server.serve_sse(host, port)
    except OSError as exc:
        print("onec: cannot listen on %s:%d: %s" % (host, port, exc), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
