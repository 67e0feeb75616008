#include "app/serve.h"

#include "mcp/signals.h"
#include "mcp/stdio.h"
#include "tools/server.h"
#include "util/log.h"

namespace app {

namespace {

constexpr const char* kUnit = "server";

void log_shutdown() { util::log::info(kUnit, "Shutdown requested (Ctrl+C), exiting."); }

int serve_stdio(mcp::Server& server, mcp::ShutdownSignals& signals) {
  util::log::info(kUnit, "Starting mcp-quorvel on stdio transport...");
  mcp::StdioTransport stdio(server);
  signals.on_signal([&stdio] {
    log_shutdown();
    stdio.stop();
  });
  const int status = stdio.run();
  signals.on_signal({});
  return status;
}

int serve_http(mcp::Server&, mcp::ShutdownSignals&, const config::Settings& settings) {
  util::log::info(kUnit, "Starting mcp-quorvel on SSE at {}:{} ...", settings.host, settings.port);
  util::log::error(kUnit, "the HTTP transport is not available in this build yet");
  return 1;
}

}  // namespace

int run_serve(const config::Settings& settings) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  mcp::ShutdownSignals signals;
  auto server = tools::create_server(settings);
  if (settings.transport == "stdio") return serve_stdio(*server, signals);
  return serve_http(*server, signals, settings);
}

}  // namespace app
