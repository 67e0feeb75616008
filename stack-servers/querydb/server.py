"""Stack server `querydb`: MCP over SSE for the infobases in querydb.config.json.

    python server.py --config <querydb.config.json> --transport sse --host 127.0.0.1 --port 8768

Credentials come from the QV_* environment variables the configuration file
names; passwords are never shown, only whether one is set.
"""

import argparse
import logging
import os
import sys

from querydb_mcp import __version__
from querydb_mcp.databases import ConfigError, databases, limits, load
from querydb_mcp.mcp_sse import McpServer, Tool, ToolError, setup_logging

log = logging.getLogger("querydb")


def make_server(config_path, environ):
    def _doc():
        try:
            return load(config_path)
        except ConfigError as exc:
            raise ToolError(str(exc))

    def list_databases():
        doc = _doc()
        dbs = databases(doc, environ)
        return {"config": config_path, "default": doc.get("default"), "limits": limits(doc),
                "count": len(dbs), "databases": [db.summary() for db in dbs]}

    def get_database(name=None):
        doc = _doc()
        dbs = {db.name: db for db in databases(doc, environ)}
        wanted = name if name is not None else doc.get("default")
        if wanted not in dbs:
            raise ToolError("no database named '%s'; configured: [%s]"
                            % (wanted, ", ".join("'%s'" % n for n in sorted(dbs))))
        db = dbs[wanted]
        out = db.summary()
        out["connection_string"] = db.connection_string()
        out["unset_variables"] = db.missing
        return out

    tools = [
        Tool("list_databases",
             "Lists the configured 1C infobases (file or server), the default one and the query "
             "limits; a password is reported only as set or unset.", [], list_databases),
        Tool("get_database",
             "Shows one configured infobase with its connection string (without password) and "
             "the credential variables missing from the server's environment.",
             [("name", "string", False, "database name; the default one when absent")],
             get_database),
    ]
    return McpServer("querydb", __version__, tools,
                     instructions="Configured 1C infobases; credentials stay in the server's environment.")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="server.py", description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--transport", choices=["sse", "stdio"], default="sse")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8768)
    args = parser.parse_args(argv)
    setup_logging("querydb")

    config_path = os.path.abspath(args.config)
    environ = dict(os.environ)
    try:
        doc = load(config_path)
    except ConfigError as exc:
        print("querydb: %s" % exc, file=sys.stderr)
        return 2
    for db in databases(doc, environ):
        log.info("database '%s' (%s): user %s, password %s%s", db.name, db.type,
                 "set" if db.user else "unset", db.password_state,
                 "; unset variables: " + ", ".join(db.missing) if db.missing else "")

    server = make_server(config_path, environ)
    if args.transport == "stdio":
        server.serve_stdio()
        return 0
    try:
        return server.serve_sse(args.host, args.port)
    except OSError as exc:
        print("querydb: cannot listen on %s:%d: %s" % (args.host, args.port, exc), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
