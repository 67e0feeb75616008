#include "app/serve.h"

#include <cstdio>
#include <cstdlib>

#include "mcp/signals.h"
#include "mcp/stdio.h"
#include "tools/server.h"
#include "util/log.h"

namespace app {

namespace {

constexpr const char* kUnit = "server";

int serve_stdio(mcp::Server& server, mcp::ShutdownSignals& signals) {
  util::log::info(kUnit, "Starting mcp-quorvel on stdio transport...");
  mcp::StdioTransport stdio(server);
  signals.on_signal([&stdio] {
    detail::log_shutdown();
    stdio.stop();
  });
  const int status = stdio.run();
  signals.on_signal({});
  return status;
}

}  // namespace

namespace detail {

void log_shutdown() { util::log::info(kUnit, "Shutdown requested (Ctrl+C), exiting."); }

int finish_serving(mcp::Server& server, int status) {
  // A call that ignored cancellation would keep the worker pool from ever
  // joining; after the grace period the process ends without it.
  if (!server.wait_idle(std::chrono::seconds(10))) {
    util::log::warning(kUnit, "{} call(s) still running at exit; leaving them", server.running());
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace detail

int run_serve(const config::Settings& settings, char** argv) {
  if (settings.transport != "stdio") return serve_http(settings, argv);
  // Before any thread exists, so that every thread inherits the blocked mask.
  mcp::ShutdownSignals signals;
  auto server = tools::create_server(settings);
  return detail::finish_serving(*server, serve_stdio(*server, signals));
}

}  // namespace app
