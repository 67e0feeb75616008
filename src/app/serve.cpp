#include "app/serve.h"

#include <cstdio>
#include <cstdlib>

#include "mcp/http.h"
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

int serve_http(mcp::Server& server, mcp::ShutdownSignals& signals, const config::Settings& settings) {
  util::log::info(kUnit, "Starting mcp-quorvel on SSE at {}:{} ...", settings.host, settings.port);
  mcp::HttpOptions options;
  options.host = settings.host;
  options.port = settings.port;
  options.bearer_token = settings.http_token;
  if (settings.http_token.empty() && !mcp::is_loopback_host(settings.host))
    util::log::warning(kUnit,
                       "{} is reachable from other machines and no http_token is set: anyone who can connect can "
                       "call every tool; set http_token (or {}) or bind 127.0.0.1",
                       settings.host, config::HTTP_TOKEN_ENV);
  mcp::HttpTransport http(server, options);
  std::string error;
  if (!http.bind(error)) {
    util::log::error(kUnit, "cannot listen on {}:{}: {}", settings.host, settings.port, error);
    return 1;
  }
  const bool v6 = settings.host.find(':') != std::string::npos;
  util::log::info(kUnit, "Listening on http://{}:{} (Streamable HTTP at /mcp, SSE at /sse)",
                  v6 ? "[" + settings.host + "]" : settings.host, http.port());
  signals.on_signal([&http] {
    log_shutdown();
    http.stop();
  });
  const int status = http.run();
  signals.on_signal({});
  return status;
}

}  // namespace

int run_serve(const config::Settings& settings) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  mcp::ShutdownSignals signals;
  auto server = tools::create_server(settings);
  const int status =
      settings.transport == "stdio" ? serve_stdio(*server, signals) : serve_http(*server, signals, settings);
  // A call that ignored cancellation would keep the worker pool from ever
  // joining; after the grace period the process ends without it.
  if (!server->wait_idle(std::chrono::seconds(10))) {
    util::log::warning(kUnit, "{} call(s) still running at exit; leaving them", server->running());
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace app
