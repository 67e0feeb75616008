/*
 * Serves the MCP server over HTTP. It blocks shutdown signals, builds the server, binds the
 * listener and runs until the transport ends or a signal stops it. It then hands over to
 * finish_serving for calls still running. A bind failure returns 1 before anything is served.
 */
#include "app/serve.h"

#include "mcp/http.h"
#include "mcp/signals.h"
#include "tools/server.h"
#include "util/log.h"

namespace app {

namespace {
constexpr const char* kUnit = "server";
}  // namespace

int serve_http(const config::Settings& settings, char**) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  mcp::ShutdownSignals signals;
  auto server = tools::create_server(settings);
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
  mcp::HttpTransport http(*server, options);
  std::string error;
  // Binding is done before run, so a port already in use is reported here with its host and port.
  if (!http.bind(error)) {
    util::log::error(kUnit, "cannot listen on {}:{}: {}", settings.host, settings.port, error);
    return 1;
  }
  const bool v6 = settings.host.find(':') != std::string::npos;
  util::log::info(kUnit, "Listening on http://{}:{} (Streamable HTTP at /mcp, SSE at /sse)",
                  v6 ? "[" + settings.host + "]" : settings.host, http.port());
  signals.on_signal([&http] {
    detail::log_shutdown();
    http.stop();
  });
  const int status = http.run();
  // The handler is cleared once run returns, so a later signal no longer reaches http, which is
  // destroyed when this function returns.
  signals.on_signal({});
  return detail::finish_serving(*server, status);
}

}  // namespace app
