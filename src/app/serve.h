#pragma once
#include "config/settings.h"

namespace mcp {
class Server;
}

namespace app {

// Assembles the MCP server and serves on the configured transport until the
// transport ends or the process is interrupted. Returns the exit status.
// `argv` is the program's own command line, for a hand-over to the HTTP
// program (see serve_http).
int run_serve(const config::Settings& settings, char** argv);

// The HTTP transports: served here (serve_http.cpp), or, in the program that
// leaves the HTTP stack out, by replacing this process with the one beside it
// that has it, run with the same arguments (http_handoff_posix.cpp). Returns
// only when done serving, or when the hand-over failed.
int serve_http(const config::Settings& settings, char** argv);

namespace detail {
// The first line of every shutdown by signal.
void log_shutdown();
// Waits for calls still running once the transport has ended, and gives up
// on them after a grace period. Returns the exit status.
int finish_serving(mcp::Server& server, int status);
}  // namespace detail

}  // namespace app
