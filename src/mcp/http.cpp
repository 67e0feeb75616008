#include "mcp/http.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "mcp/http_connection.h"
#include "mcp/worker_pool.h"
#include "util/log.h"

namespace mcp {

bool is_local_origin(std::string_view origin) {
  std::string o(origin);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest(o);
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else
    return false;
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= h.size()) {
    const auto dot = std::min(h.find('.', at), h.size());
    const auto part = std::string_view(h).substr(at, dot - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 || n != d.size())
    throw std::runtime_error("SHA-256 is not available");
  return d;
}

}  // namespace

bool bearer_matches(std::string_view authorization, std::string_view token) {
  if (token.empty()) return false;
  // The scheme name is case-insensitive; blanks around the credential are not part of it.
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  if (authorization.size() < 7) return false;
  std::string scheme(authorization.substr(0, 6));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "bearer" || authorization[6] != ' ') return false;
  std::string_view given = authorization.substr(7);
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  // Digests of equal length, compared without an early exit, so neither the
  // length nor any prefix of the token shows in the answer time.
  const Digest a = sha256(given), b = sha256(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr const char* kUnit = "http";
constexpr std::size_t kWritePiece = 16 * 1024;

// Server-sent events waiting for their stream. `closed` ends the stream once
// what is queued has been written.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool closed = false;

  void push(std::string event) {
    std::lock_guard lk(mu);
    if (closed) return;
    events.push_back(std::move(event));
    cv.notify_one();
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_one();
  }
};

std::string message_event(const json& m) { return "event: message\ndata: " + to_text(m) + "\n\n"; }

struct HttpSession {
  std::shared_ptr<Session> core;
  std::shared_ptr<EventStream> stream;  // the legacy transport's GET /sse stream
  // Streamable HTTP, guarded by State::mu: requests in progress, and when the
  // last one began or ended. A session left idle long enough is forgotten.
  int busy = 0;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

// Connections each get a thread for as long as they live: an open event
// stream holds its thread, and a fixed pool would let streams starve
// ordinary requests.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  ConnectionQueue() : pool_(8, 4096, std::chrono::seconds(30)) {}
  void enqueue(std::function<void()> fn) override { pool_.submit(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  WorkerPool pool_;
};

std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 15]);
  }
  return id;
}

void json_error(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  res.set_content(to_text(make_error(nullptr, code, message)), "application/json");
}

bool write_all(httplib::DataSink& sink, std::string_view data) {
  // Small pieces: a reader that stops reading then trips the write time-out
  // instead of holding one huge write forever.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kWritePiece);
    if (!sink.write(data.data(), n)) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool any_request(const json& m) {
  if (m.is_array()) return std::any_of(m.begin(), m.end(), [](const json& x) { return is_request(x); });
  return is_request(m);
}

bool has_method(const json& m, std::string_view method) {
  auto is = [&](const json& x) { return x.is_object() && x.contains("method") && x["method"] == method; };
  if (m.is_array()) return std::any_of(m.begin(), m.end(), is);
  return is(m);
}

bool wants_progress(const json& m) {
  if (!is_request(m) || !m.contains("params") || !m["params"].is_object()) return false;
  const json& p = m["params"];
  return p.contains("_meta") && p["_meta"].is_object() && p["_meta"].contains("progressToken");
}

}  // namespace

struct HttpTransport::State {
  Server& server;
  HttpOptions options;
  Listener http;
  int port = 0;
  int listen_socket = -1;  // as handed to the socket options, for the backlog
  std::atomic<bool> serving_done{false};  // run() has returned: the socket is closed

  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open_streams{0};
  std::mutex mu;  // sessions, streams
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions;
  std::set<std::shared_ptr<EventStream>> streams;

  State(Server& s, HttpOptions o) : server(s), options(std::move(o)) {}

  bool reserve_stream() {
    if (++open_streams > options.max_streams) {
      --open_streams;
      return false;
    }
    return true;
  }

  // Streams an EventStream until it closes, the server stops or the client
  // goes away; `on_end` runs once when the response is finished with.
  void stream_response(httplib::Response& res, const std::shared_ptr<EventStream>& st, std::function<void()> on_end) {
    {
      std::lock_guard lk(mu);
      streams.insert(st);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](std::size_t, httplib::DataSink& sink) {
          Connection::streaming();
          std::deque<std::string> batch;
          bool end;
          {
            std::unique_lock lk(st->mu);
            st->cv.wait_for(lk, options.ping_interval,
                            [&] { return !st->events.empty() || st->closed || stopping.load(); });
            batch.swap(st->events);
            end = st->closed || stopping.load();
          }
          // A write is also how we learn that the client has gone.
          if (batch.empty() && !end) return write_all(sink, ": ping\n\n");
          for (const auto& e : batch)
            if (!write_all(sink, e)) return false;
          if (end) sink.done();
          return true;
        },
        [this, st, on_end = std::move(on_end)](bool) {
          st->close();
          {
            std::lock_guard lk(mu);
            streams.erase(st);
          }
          --open_streams;
          if (on_end) on_end();
        });
  }

  std::shared_ptr<HttpSession> find(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  // With mu held, at every new Streamable HTTP session: clients that never
  // end theirs (most do not send DELETE) must not grow memory without bound.
  // A client coming back to a forgotten session gets 404 and starts anew.
  void expire_idle_sessions() {
    const auto cutoff = std::chrono::steady_clock::now() - options.session_idle;
    for (auto it = sessions.begin(); it != sessions.end();) {
      const HttpSession& s = *it->second;
      if (s.stream || s.busy > 0 || s.last_used > cutoff) {
        ++it;
        continue;
      }
      util::log::debug(kUnit, "session {} expired after being idle", it->first);
      server.close_session(*s.core);
      it = sessions.erase(it);
    }
  }

  void forget(const std::string& id) {
    std::shared_ptr<HttpSession> s;
    {
      std::lock_guard lk(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      s = it->second;
      sessions.erase(it);
    }
    server.close_session(*s->core);
    if (s->stream) s->stream->close();
  }

  // Parses a POST body; on failure answers with the parse error.
  std::optional<json> body(const httplib::Request& req, httplib::Response& res) {
    Parsed p = parse_message(req.body);
    if (!p.message) {
      res.status = 400;
      res.set_content(to_text(p.error), "application/json");
    }
    return p.message;
  }

  void routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Origin") && !is_local_origin(req.get_header_value("Origin"))) {
        util::log::warning(kUnit, "refused a request from origin '{}'", req.get_header_value("Origin"));
        json_error(res, 403, -32000, "Forbidden: origin not allowed");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!options.bearer_token.empty() &&
          !bearer_matches(req.get_header_value("Authorization"), options.bearer_token)) {
        // Never log the header: a near miss is as secret as the token.
        util::log::warning(kUnit, "refused a request without a valid bearer token ({} {})", req.method, req.path);
        res.set_header("WWW-Authenticate", "Bearer");
        json_error(res, 401, -32000, "Unauthorized: a valid bearer token is required");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.has_header("MCP-Protocol-Version") && !is_supported_version(req.get_header_value("MCP-Protocol-Version"))) {
        json_error(res, 400, -32000,
                   "Bad Request: Unsupported protocol version: " + req.get_header_value("MCP-Protocol-Version"));
        return httplib::Server::HandlerResponse::Handled;
      }
      if (stopping) {
        json_error(res, 503, -32000, "Service Unavailable: shutting down");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 413) json_error(res, 413, -32000, "Payload Too Large");
      else if (res.status == 404) json_error(res, 404, -32000, "Not Found");
    });

    // Legacy transport: the stream first names where to post, then carries
    // every answer.
    http.Get("/sse", [this](const httplib::Request&, httplib::Response& res) {
      if (!reserve_stream()) {
        json_error(res, 503, -32000, "Service Unavailable: too many open streams");
        return;
      }
      const std::string id = random_id();
      auto s = std::make_shared<HttpSession>(HttpSession{server.new_session(id), std::make_shared<EventStream>()});
      s->stream->push("event: endpoint\ndata: /messages/?session_id=" + id + "\n\n");
      {
        std::lock_guard lk(mu);
        sessions.emplace(id, s);
      }
      util::log::debug(kUnit, "event stream {} opened", id);
      stream_response(res, s->stream, [this, id] { forget(id); });
    });
    http.Post("/messages/?", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_param_value("session_id");
      if (id.empty()) return json_error(res, 400, -32000, "Bad Request: session_id is required");
      auto s = find(id);
      if (!s || !s->stream) return json_error(res, 404, -32001, "Session not found");
      auto msg = body(req, res);
      if (!msg) return;
      auto st = s->stream;
      server.handle(s->core, *msg,
                    Reply{[st](const json& m) { st->push(message_event(m)); },
                          [st](std::optional<json> m) {
                            if (m) st->push(message_event(*m));
                          }});
      res.status = 202;
      res.set_content("Accepted", "text/plain");
    });

    // Streamable HTTP.
    http.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post_mcp(req, res); });
    http.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "POST, DELETE");
      json_error(res, 405, -32000, "Method Not Allowed: this server sends no unsolicited messages");
    });
    http.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_header_value("Mcp-Session-Id");
      if (id.empty()) return json_error(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
      auto s = find(id);
      if (!s || s->stream) return json_error(res, 404, -32001, "Session not found");
      forget(id);
      res.status = 204;
    });
  }

  void post_mcp(const httplib::Request& req, httplib::Response& res) {
    auto msg = body(req, res);
    if (!msg) return;
    std::shared_ptr<HttpSession> s;
    if (has_method(*msg, "initialize")) {
      const std::string id = random_id();
      s = std::make_shared<HttpSession>(HttpSession{server.new_session(id), nullptr});
      {
        std::lock_guard lk(mu);
        expire_idle_sessions();
        sessions.emplace(id, s);
      }
      res.set_header("Mcp-Session-Id", id);
    } else {
      const std::string id = req.get_header_value("Mcp-Session-Id");
      if (id.empty()) return json_error(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
      s = find(id);
      if (!s || s->stream) return json_error(res, 404, -32001, "Session not found");
    }
    // In use from here until the answer is out: never expired meanwhile.
    struct InUse {
      State& st;
      HttpSession& session;
      explicit InUse(State& state, HttpSession& sess) : st(state), session(sess) { mark(+1); }
      ~InUse() { mark(-1); }
      void mark(int delta) {
        std::lock_guard lk(st.mu);
        session.busy += delta;
        session.last_used = std::chrono::steady_clock::now();
      }
    } in_use(*this, *s);

    if (!any_request(*msg)) {
      server.handle(s->core, *msg, Reply{nullptr, [](std::optional<json>) {}});
      res.status = 202;
      return;
    }

    // A call that reports progress is answered as an event stream when the
    // client takes one, so the progress reaches it; anything else as JSON.
    const bool sse = req.get_header_value("Accept").find("text/event-stream") != std::string::npos;
    if (sse && wants_progress(*msg) && reserve_stream()) {
      auto st = std::make_shared<EventStream>();
      server.handle(s->core, *msg,
                    Reply{[st](const json& m) { st->push(message_event(m)); },
                          [st](std::optional<json> m) {
                            if (m) st->push(message_event(*m));
                            st->close();
                          }});
      stream_response(res, st, nullptr);
      return;
    }

    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> answer;
    };
    auto w = std::make_shared<Waiter>();
    // This connection's thread waits for the answer anyway, so it runs the
    // call itself; the wait below then finds it done.
    const auto answered = [w](std::optional<std::string> text) {
      std::lock_guard lk(w->mu);
      w->answer = std::move(text);
      w->done = true;
      w->cv.notify_all();
    };
    server.handle(s->core, *msg,
                  Reply{.notify = nullptr,
                        .done = [answered](std::optional<json> m) {
                          answered(m ? std::optional<std::string>(to_text(*m)) : std::nullopt);
                        },
                        .done_text = [answered](std::string_view text) { answered(std::string(text)); },
                        .run_here = true});
    // Shutdown cancels the call; one that ignores that is given up on after
    // a grace period so that the process can still end.
    std::optional<std::chrono::steady_clock::time_point> stop_seen;
    std::unique_lock lk(w->mu);
    while (!w->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return w->done; })) {
      if (!stopping) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!stop_seen) stop_seen = now;
      if (now - *stop_seen > options.stop_grace) {
        lk.unlock();
        return json_error(res, 503, -32000, "Service Unavailable: shutting down");
      }
    }
    if (!w->answer) {
      res.status = 202;  // cancelled by the client: no answer is due
      return;
    }
    res.set_content(std::move(*w->answer), "application/json");
  }
};

HttpTransport::HttpTransport(Server& server, HttpOptions options)
    : state_(std::make_unique<State>(server, std::move(options))) {
  auto& http = state_->http;
  http.new_task_queue = [] { return new ConnectionQueue(); };
  http.set_tcp_nodelay(true);
  http.set_socket_options([state = state_.get()](socket_t sock) {
#ifdef _WIN32
    httplib::default_socket_options(sock);  // exclusive use of the address there
#else
    // SO_REUSEADDR lets a restart bind at once despite connections still in
    // TIME_WAIT. The library's default, SO_REUSEPORT, would also let a second
    // server bind the same port and take a share of our connections.
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    state->listen_socket = static_cast<int>(sock);
  });
  http.set_keep_alive_timeout(state_->options.keep_alive.count());
  http.set_write_timeout(state_->options.write_timeout);
  http.set_keep_alive_max_count(100000);
  http.set_payload_max_length(state_->options.max_body);
  state_->routes();
}

HttpTransport::~HttpTransport() = default;

bool HttpTransport::bind(std::string& error) {
  errno = 0;
  auto& s = *state_;
  if (s.options.port == 0) {
    s.port = s.http.bind_to_any_port(s.options.host);
  } else {
    s.port = s.http.bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
  }
  if (s.port > 0) {
#ifndef _WIN32
    // The library listens with a backlog of 5: a burst of clients connecting
    // at once overflows it and the kernel resets some of them. Listening
    // again on the bound socket only changes the backlog.
    if (s.listen_socket >= 0) ::listen(s.listen_socket, SOMAXCONN);
#endif
    return true;
  }
  error = errno ? std::strerror(errno) : "the address cannot be bound";
  return false;
}

int HttpTransport::port() const { return state_->port; }

int HttpTransport::run() {
  const bool ok = state_->http.listen_after_bind();
  auto& s = *state_;
  s.serving_done = true;
  if (!ok && !s.stopping) {
    util::log::error(kUnit, "serving HTTP failed");
    return 1;
  }
  return 0;
}

void HttpTransport::stop() {
  auto& s = *state_;
  if (s.stopping.exchange(true)) return;
  {
    std::lock_guard lk(s.mu);
    for (const auto& st : s.streams) {
      std::lock_guard slk(st->mu);
      st->cv.notify_all();
    }
  }
  s.server.cancel_all();
#ifndef _WIN32
  // The library's stop only reaches a server already in its accept loop: a
  // stop that comes between bind() and run() getting there (a signal right
  // at start, a quick test) would be missed and run() would serve forever.
  // Shutting the bound socket down makes that accept fail at once, whenever
  // it comes; done before the library closes the descriptor.
  if (s.listen_socket >= 0 && !s.serving_done) ::shutdown(s.listen_socket, SHUT_RDWR);
#endif
  s.http.stop_reading();
  s.http.stop();
}

}  // namespace mcp
