#pragma once
// Both HTTP transports on one address: the legacy event-stream transport
// (GET /sse, POST /messages/?session_id=...) and Streamable HTTP (/mcp).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/server.h"

namespace mcp {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::size_t max_body = 4u << 20;
  std::size_t max_streams = 500;
  std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
  std::chrono::seconds keep_alive = std::chrono::seconds(2);
  // A send that makes no progress for this long (a client that stopped
  // reading) ends its connection.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  // How long shutdown waits for cancelled calls before giving up on them.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  // When non-empty, every request must carry `Authorization: Bearer <token>`.
  std::string bearer_token;
  // A Streamable HTTP session with no request for this long is forgotten
  // (looked for whenever a new one starts).
  std::chrono::seconds session_idle = std::chrono::hours(1);
};

// A browser page may only reach us from this machine: an Origin header, when
// present, must name localhost, 127.0.0.1 or [::1] (any port, http or https).
bool is_local_origin(std::string_view origin);

// True for addresses that only this machine can reach: localhost, 127.0.0.0/8
// and ::1.
bool is_loopback_host(std::string_view host);

// Whether an Authorization header value carries the expected bearer token.
// The comparison takes the same time wherever the values differ.
bool bearer_matches(std::string_view authorization, std::string_view token);

class HttpTransport {
 public:
  HttpTransport(Server& server, HttpOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds the address; false with the reason when it cannot.
  bool bind(std::string& error);
  // The bound port (after bind()).
  int port() const;
  // Serves until stop(); returns the exit status.
  int run();
  // Safe from any thread: ends every open stream, cancels running calls and
  // stops accepting.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mcp
