"""Command line of the syntax-help server.

    python -m src.cli build --hbk <file>     index a help file (exit 0 on success)
    python -m src.cli serve --transport sse --host 127.0.0.1 --port 8770
"""

import argparse
import logging
import os
import sys

from . import __version__, index
from .mcp_sse import McpServer, Tool, ToolError, setup_logging

log = logging.getLogger("syntax")


def make_server(index_path=index.INDEX_PATH):
    def search_syntax(query, limit=20):
        if not query.strip():
            raise ToolError("query must not be empty")
        if limit < 1:
            raise ToolError("limit must be at least 1")
        try:
            found = index.search(query.strip(), limit, index_path)
        except index.IndexError_ as exc:
            raise ToolError(str(exc))
        return {"query": query, "count": len(found), "words": found}

    def index_info():
        try:
            return index.info(index_path)
        except index.IndexError_ as exc:
            raise ToolError(str(exc))

    tools = [
        Tool("search_syntax",
             "Searches the platform help index for words (language keywords, global context "
             "methods, object and property names) containing the query, case-insensitively.",
             [("query", "string", True, "part of a word"),
              ("limit", "integer", False, "most words to return (default 20)")],
             search_syntax),
        Tool("index_info", "Shows which help file the index was built from, when, and its size.",
             [], index_info),
    ]
    return McpServer("syntax", __version__, tools,
                     instructions="Search the 1C platform syntax help indexed from a .hbk file.")


def _build(args):
    if not os.path.isfile(args.hbk):
        print("syntax: hbk file not found: %s" % args.hbk, file=sys.stderr)
        return 2
    try:
        facts = index.build(args.hbk)
    except (index.IndexError_, OSError) as exc:
        print("syntax: %s" % exc, file=sys.stderr)
        return 1
    print("syntax: indexed %s distinct words (%s in all) from %s into %s"
          % (facts["distinct_words"], facts["total_words"], facts["source"], index.INDEX_PATH), flush=True)
    return 0


def _serve(args):
    if not os.path.isfile(index.INDEX_PATH):
        log.warning("no index at %s yet; searches fail until `build --hbk` has run", index.INDEX_PATH)
    server = make_server()
    if args.transport == "stdio":
        server.serve_stdio()
        return 0
    try:
        return server.serve_sse(args.host, args.port)
    except OSError as exc:
        print("syntax: cannot listen on %s:%d: %s" % (args.host, args.port, exc), file=sys.stderr)
        return 1


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m src.cli", description="Syntax-help stack server")
    parser.add_argument("--version", action="version", version=__version__)
    commands = parser.add_subparsers(dest="command", required=True)
    build = commands.add_parser("build", help="index a platform help file")
    build.add_argument("--hbk", required=True, help="the .hbk file to index")
    serve = commands.add_parser("serve", help="serve MCP")
    serve.add_argument("--transport", choices=["sse", "stdio"], default="sse")
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=8770)
    args = parser.parse_args(argv)
    setup_logging("syntax")
    return _build(args) if args.command == "build" else _serve(args)


if __name__ == "__main__":
    sys.exit(main())
