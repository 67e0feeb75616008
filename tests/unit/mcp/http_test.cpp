// Both HTTP transports, in-process on a loopback port with test tools, and
// the real binary for start-up, bind failure and signals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "child.h"
#include "harness.h"
#include "mcp/http.h"
#include "support/support.h"

using namespace mcp_test;
using mcp::json;
namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

// Reads an event stream on its own thread.
class SseReader {
 public:
  // The constructor starts the GET on its own thread before returning, so the stream is already
  // being read when a test asks for text; the port, path and headers are captured by value so the
  // thread does not depend on the caller's arguments.
  SseReader(int port, std::string path, httplib::Headers headers = {}) {
    thread_ = std::thread([this, port, path = std::move(path), headers = std::move(headers)] {
      httplib::Client cli("127.0.0.1", port);
      // The five-second read timeout bounds how long the GET can block while the server sends
      // nothing, and so also how long the destructor's join can wait.
      cli.set_read_timeout(5, 0);
      auto r = cli.Get(path, headers,
                       [this](const httplib::Response& res) {
                         // The status is recorded as soon as the response head arrives, before any
                         // body, so status() can return while the stream stays open; returning
                         // true lets httplib go on to read the body.
                         std::lock_guard lk(mu_);
                         status_ = res.status;
                         cv_.notify_all();
                         return true;
                       },
                       [this](const char* data, std::size_t n) {
                         // Each chunk is appended and every waiter is woken. Returning false once
                         // closing_ is set makes httplib abandon the request, which is how the
                         // destructor ends a stream the server keeps open. That check runs only
                         // when a chunk arrives, which is why the fixture pings often.
                         std::lock_guard lk(mu_);
                         text_.append(data, n);
                         cv_.notify_all();
                         return !closing_;
                       });
      // After the request ends, a status the head handler never recorded is taken from the result,
      // along with any body text httplib kept outside the receiver; ended_ then releases every
      // waiter.
      std::lock_guard lk(mu_);
      if (r && !status_) status_ = r->status;
      if (r && r->body.size()) text_ += r->body;
      ended_ = true;
      cv_.notify_all();
    });
  }
  // closing_ is set under the lock, so the receiver sees it at its next chunk and ends the
  // request; join then waits for the thread to finish.
  ~SseReader() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    thread_.join();
  }
  // Waits until the text read matches; the first capture group (or the whole match).
  std::optional<std::string> wait_for(const std::string& pattern, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    // The predicate reruns the search on the whole of text_ after every notify, so a match may
    // span several chunks.
    const std::regex re(pattern);
    std::unique_lock lk(mu_);
    std::smatch m;
    // The wait stops on a match or when the stream ends; running out of time gives nullopt.
    if (!cv_.wait_for(lk, d, [&] { return std::regex_search(text_, m, re) || ended_; })) return std::nullopt;
    // The predicate may have turned true on ended_ alone, so the search is repeated to tell a real
    // match from a stream that ended without one.
    if (!std::regex_search(text_, m, re)) return std::nullopt;
    // For example, the endpoint pattern captures only the "/messages/?session_id=…" path, while ":
    // ping\n\n" has no group and returns the whole match.
    return m.size() > 1 ? m[1].str() : m[0].str();
  }
  // True only if the reader thread's request finished within d.
  bool wait_end(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return ended_; });
  }
  // Waits up to ten seconds for a status and returns 0 if none arrived in that time.
  int status() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return status_ != 0; });
    return status_;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  // Guards every field below except thread_. They are shared between the reader thread and the
  // test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  // Everything read so far is kept and never trimmed, so patterns can match text that arrived at
  // any point.
  std::string text_;
  int status_ = 0;
  // closing_ is written only by the destructor and read by the receiver; ended_ is set once, as
  // the reader thread's last act.
  bool closing_ = false, ended_ = false;
  std::thread thread_;
};

// Pings often, so that readers notice quickly when a test is done with them.
mcp::HttpOptions quick() {
  mcp::HttpOptions o;
  // Every ping is a chunk, so at 20 ms the reader's receiver soon sees closing_, and the server
  // soon notices a client that has left.
  o.ping_interval = std::chrono::milliseconds(20);
  return o;
}

// Builds a server with three test tools and an HTTP transport on a free loopback port, and serves
// on its own thread until stop() or the destructor.
struct HttpFixture {
  // Holds the "slow" tool until it is opened; stop() opens it first so that a held call cannot
  // stall the shutdown.
  Gate release;
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<mcp::HttpTransport> transport;
  std::thread runner;
  // Stays 0 until bind has succeeded, then holds the port the system chose.
  int port = 0;

  explicit HttpFixture(mcp::HttpOptions options = quick()) {
    std::vector<mcp::Tool> tools;
    tools.push_back({"hello", "Greets.", {mcp::required("name", mcp::ParamType::String)}, {},
                     [](const mcp::Args& a, mcp::CallContext&) {
                       // The text and the structured document carry the same status and greeting;
                       // the tests check structuredContent.greeting.
                       json doc = json{{"status", "ok"}, {"greeting", "hello " + a.str("name")}};
                       return mcp::ToolResult{"status: ok\ngreeting: hello " + a.str("name") + "\n", doc, false};
                     }});
    tools.push_back({"big", "Answers with a megabyte.", {}, {}, [](const mcp::Args&, mcp::CallContext&) {
                       // 1 << 20 gives 1,048,576 characters, which the write-timeout test uses to
                       // fill socket buffers.
                       return mcp::ToolResult{std::string(1 << 20, 'x'), json{{"status", "ok"}}, false};
                     }});
    tools.push_back({"slow", "Waits to be released or cancelled.", {}, {}, [this](const mcp::Args&, mcp::CallContext& ctx) {
                       // Progress 1 of 2 is reported before blocking, so a client that sent a
                       // progressToken gets a notification ahead of the answer.
                       ctx.progress(1, 2, "started");
                       // Checks every 5 ms for the gate or for cancellation. Either one ends the
                       // loop, and the call answers "ok" in both cases.
                       while (!release.wait(std::chrono::milliseconds(5)) && !ctx.cancel.cancelled()) {
                       }
                       return mcp::ToolResult{"status: ok\n", json{{"status", "ok"}}, false};
                     }});
    server = std::make_unique<mcp::Server>(mcp::ServerInfo{"t", "1", ""}, std::move(tools));
    // Whatever options are passed, the host is forced to loopback and the port to 0, which asks
    // the system for a free port so that tests cannot collide.
    options.host = "127.0.0.1";
    options.port = 0;
    transport = std::make_unique<mcp::HttpTransport>(*server, options);
    std::string error;
    // Binding before run makes the port known, and lets connections queue, before the serving
    // thread starts. A bind failure leaves the constructor as an exception.
    if (!transport->bind(error)) throw std::runtime_error(error);
    port = transport->port();
    // run() blocks until stop() is called from another thread.
    runner = std::thread([this] { transport->run(); });
  }
  ~HttpFixture() { stop(); }
  // Repeated calls do nothing because runner is no longer joinable after the first join. The order
  // is: release held calls, stop the transport, then wait for run() to return.
  void stop() {
    if (!runner.joinable()) return;
    release.open();
    transport->stop();
    runner.join();
  }
  // Each call makes a fresh client. The ten-second read timeout turns a hung server into a failed
  // test rather than a hung one.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
};

// Shared initialize request; its protocolVersion is expected back in the result.
const json kInit = request(1, "initialize", json{{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                                                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
// Lists both content types, so the server may answer with plain JSON or with an event stream.
const httplib::Headers kAccept = {{"Accept", "application/json, text/event-stream"}};

// h is taken by value, so kAccept and other shared header sets stay unchanged. Headers is a
// multimap, so emplace adds an entry even when the key is already present.
httplib::Headers with(httplib::Headers h, const std::string& k, const std::string& v) {
  h.emplace(k, v);
  return h;
}

TEST(Http, OriginTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},        {"http://localhost:3000", true}, {"https://127.0.0.1:8772", true},
      {"http://[::1]:9", true},          {"HTTP://LOCALHOST", true},      {"http://evil.example", false},
      {"http://localhost.evil.example", false}, {"http://127.0.0.1.nip.io", false}, {"null", false},
      {"file://", false},                {"http://localhost:", false},    {"http://localhost:80/x", false},
      {"http://localhost@evil.example", false}, {"ws://localhost", false}, {"", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(mcp::is_local_origin(origin), allowed) << origin;
}

TEST(Http, LegacySseEndpointThenAnswersAsMessageEvents) {
  HttpFixture f;
  SseReader sse(f.port, "/sse");
  // The captured path carries a 32-hex-digit session id and is used below as the POST target.
  const auto path = sse.wait_for("event: endpoint\ndata: (/messages/\\?session_id=[0-9a-f]{32})\n\n");
  ASSERT_TRUE(path) << sse.text();
  EXPECT_EQ(sse.status(), 200);

  auto cli = f.client();
  auto r = cli.Post(path->c_str(), kInit.dump(), "application/json");
  ASSERT_TRUE(r);
  // 202 "Accepted" means the answer does not come in the POST body but as a message event on the
  // stream.
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "Accepted");
  const auto init = sse.wait_for("event: message\ndata: (\\{[^\n]*\"id\":1[^\n]*)\n\n");
  ASSERT_TRUE(init) << sse.text();
  EXPECT_EQ(json::parse(*init)["result"]["protocolVersion"], "2025-03-26");

  r = cli.Post(path->c_str(), call(2, "hello", json{{"name", "sse"}}).dump(), "application/json");
  ASSERT_EQ(r->status, 202);
  // The event line is left out of this pattern, so only the data line with id 2 has to match.
  const auto called = sse.wait_for("data: (\\{[^\n]*\"id\":2[^\n]*)\n\n");
  ASSERT_TRUE(called);
  EXPECT_EQ(json::parse(*called)["result"]["structuredContent"]["greeting"], "hello sse");

  // a notification posted there is accepted and answered by nothing
  r = cli.Post(path->c_str(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  EXPECT_EQ(r->status, 202);

  // A missing session_id gives 400 and an unknown one 404. Malformed JSON gives 400 with the
  // JSON-RPC parse error -32700 in the POST body itself, not on the stream.
  EXPECT_EQ(cli.Post("/messages/", "{}", "application/json")->status, 400);
  EXPECT_EQ(cli.Post("/messages/?session_id=0123", "{}", "application/json")->status, 404);
  r = cli.Post(path->c_str(), "{not json", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"]["code"], -32700);
}

TEST(Http, IdleStreamsGetPingsAndShutdownEndsThem) {
  HttpFixture f;
  SseReader a(f.port, "/sse"), b(f.port, "/sse");
  // With 20 ms pings, a sees a ping soon after its endpoint event; b only needs to be open when
  // stop() runs.
  EXPECT_TRUE(a.wait_for(": ping\n\n"));
  EXPECT_TRUE(b.wait_for("endpoint"));
  f.stop();  // returns only once both streams have been finished
  EXPECT_TRUE(a.wait_end());
  EXPECT_TRUE(b.wait_end());
}

namespace {

// A raw connection to the server; a receive buffer of the size given, when
// one is. -1 when it cannot connect.
int connect_loopback(int port, int receive_buffer = 0) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_RCVBUF is set before connect because the TCP window is agreed during the handshake.
  if (receive_buffer > 0) ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port and address must be in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
  ::close(sock);
  return -1;
}

}  // namespace

TEST(Http, ShutdownDoesNotWaitOutKeptAliveConnections) {
  auto options = quick();
  // 120 s is well over the 30 s bound checked below, so a stop that waited for idle connections to
  // time out would fail the test.
  options.keep_alive = std::chrono::seconds(120);
  HttpFixture f(options);
  // Two clients keep their connections after an answer; one of them has sent
  // half a request's head.
  auto a = f.client();
  a.set_keep_alive(true);
  auto r = a.Post("/mcp", kAccept, kInit.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto b = f.client();
  b.set_keep_alive(true);
  ASSERT_TRUE(b.Post("/mcp", kAccept, kInit.dump(), "application/json"));
  // This socket sends a request line and one header without the closing blank line, so the server
  // is left partway through reading a request head.
  const int half = connect_loopback(f.port);
  ASSERT_GE(half, 0);
  // 29 is the length of the text: 20 bytes of request line plus 9 of the Host header.
  ASSERT_EQ(::send(half, "POST /mcp HTTP/1.1\r\nHost: x\r\n", 29, 0), 29);
  // Gives the server time to accept all three connections and begin reading them before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto t0 = std::chrono::steady_clock::now();
  f.stop();  // joins every connection's thread
  // Anything well under the 120 s keep-alive proves the stop did not wait for the connections to
  // close on their own.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  ::close(half);
}

TEST(Http, AClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  auto options = quick();
  // Each stalled send is given 300 ms. The two-second pause below covers twice that with room to
  // spare.
  options.write_timeout = std::chrono::milliseconds(300);
  HttpFixture f(options);
  auto cli = f.client();
  auto r = cli.Post("/mcp", kAccept, kInit.dump(), "application/json");
  ASSERT_TRUE(r);
  const std::string session = r->get_header_value("Mcp-Session-Id");

  // A small receive buffer, and more 1 MB answers than the server's send
  // buffer can grow to hold: its sends stall once we stop reading.
  const int sock = connect_loopback(f.port, 4096);
  ASSERT_GE(sock, 0);
  // Defaults to 4 MiB if tcp_wmem cannot be read. The file holds three numbers (minimum, default
  // and maximum), and reading three times into one variable keeps the maximum.
  std::size_t most_buffered = 4u << 20;
  if (std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem"); wmem) wmem >> most_buffered >> most_buffered >> most_buffered;
  // One more answer per MiB the send buffer can reach, plus 8, capped at 200. For example, a
  // 4,194,304-byte maximum gives 4 + 8 = 12 answers of 1 MiB each.
  const std::size_t answers = std::min<std::size_t>(most_buffered / (1 << 20) + 8, 200);
  std::string wire;
  for (std::size_t i = 0; i < answers; ++i) {
    const std::string body = request(json(10 + i), "tools/call", json{{"name", "big"}, {"arguments", json::object()}}).dump();
    // The requests are pipelined on one connection. Accept lists only application/json, so each
    // answer is a plain body of a little over 1 MiB.
    wire += "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
            "Mcp-Session-Id: " + session + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. The small request
  // bodies go out in one send.
  ASSERT_EQ(::send(sock, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));

  // Not reading for well over the time-out (twice: a send that made some
  // progress is given the time once more), then reading it all: a server
  // that gave up has closed the connection partway; one that waited on
  // would send every answer and keep it open.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::size_t received = 0;
  bool ended = false;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{sock, POLLIN, 0};
    // A second with nothing to read, or a poll error, ends the loop with ended still false.
    if (::poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    // 0 means the server closed the connection; a negative value is an error. Both count as ended.
    if (n <= 0) {
      ended = true;
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  ::close(sock);
  EXPECT_TRUE(ended);
  // answers << 20 is the total size of the big texts, for example 12 MiB for 12 answers, so
  // receiving less shows the server stopped partway.
  EXPECT_LT(received, answers << 20) << "every answer was sent";
  // The server serves on.
  r = cli.Post("/mcp", with(kAccept, "Mcp-Session-Id", session), request(2, "ping", json::object()).dump(),
               "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Http, StreamsBeyondTheCapAreRefused) {
  mcp::HttpOptions o = quick();
  o.max_streams = 2;
  HttpFixture f(o);
  // Kept in a unique_ptr so this stream can be closed partway through the test.
  auto a = std::make_unique<SseReader>(f.port, "/sse");
  SseReader b(f.port, "/sse");
  ASSERT_TRUE(a->wait_for("endpoint"));
  ASSERT_TRUE(b.wait_for("endpoint"));
  auto cli = f.client();
  // A third stream is refused with 503 while two are open.
  EXPECT_EQ(cli.Get("/sse")->status, 503);
  // and a quick request still gets through while both streams hold threads
  EXPECT_EQ(cli.Post("/mcp", kAccept, kInit.dump(), "application/json")->status, 200);
  a.reset();  // a client that leaves frees its place (noticed at the next ping)
  std::optional<int> status;
  // Retries at 10 ms intervals, up to 200 times, because the server frees the place only when its
  // next ping finds the client gone. Each reader is destroyed at the end of its iteration.
  for (int i = 0; i < 200 && status != 200; ++i) {
    SseReader c(f.port, "/sse");
    status = c.status();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
}

TEST(Http, StreamableSessionFlow) {
  HttpFixture f;
  auto cli = f.client();
  auto r = cli.Post("/mcp", kAccept, kInit.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // A call without a progress token is answered as plain JSON, not as an event stream.
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const std::string sid = r->get_header_value("Mcp-Session-Id");
  ASSERT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{32}"))) << sid;
  EXPECT_EQ(json::parse(r->body)["result"]["serverInfo"]["name"], "t");

  // After initialize, each request carries the session id and the protocol version that was
  // agreed.
  const auto h = with(with(kAccept, "Mcp-Session-Id", sid), "MCP-Protocol-Version", "2025-03-26");
  r = cli.Post("/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  // A notification is accepted with 202 and an empty body.
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "");

  r = cli.Post("/mcp", h, request(2, "tools/list").dump(), "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["result"]["tools"][0]["name"], "hello");
  r = cli.Post("/mcp", h, call(3, "hello", json{{"name", "mcp"}}).dump(), "application/json");
  EXPECT_EQ(json::parse(r->body)["result"]["structuredContent"]["greeting"], "hello mcp");
  // lenient about Accept
  r = cli.Post("/mcp", httplib::Headers{{"Accept", "*/*"}, {"Mcp-Session-Id", sid}}, request(4, "ping").dump(),
               "application/json");
  EXPECT_EQ(r->status, 200);

  // No session id gives 400, an unknown id 404, and an unsupported protocol version 400.
  EXPECT_EQ(cli.Post("/mcp", kAccept, request(5, "ping").dump(), "application/json")->status, 400);
  EXPECT_EQ(cli.Post("/mcp", with(kAccept, "Mcp-Session-Id", "nope"), request(5, "ping").dump(), "application/json")
                ->status,
            404);
  r = cli.Post("/mcp", with(with(kAccept, "Mcp-Session-Id", sid), "MCP-Protocol-Version", "1999-01-01"),
               request(6, "ping").dump(), "application/json");
  EXPECT_EQ(r->status, 400);
  r = cli.Post("/mcp", h, "[1,", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"]["code"], -32700);

  // GET on /mcp is refused with 405. DELETE ends the session with 204; after that the id is
  // unknown (404), and a DELETE without an id gives 400.
  EXPECT_EQ(cli.Get("/mcp", h)->status, 405);
  EXPECT_EQ(cli.Delete("/mcp", h)->status, 204);
  EXPECT_EQ(cli.Post("/mcp", h, request(7, "ping").dump(), "application/json")->status, 404);
  EXPECT_EQ(cli.Delete("/mcp", h)->status, 404);
  EXPECT_EQ(cli.Delete("/mcp")->status, 400);
}

TEST(Http, ProgressIsStreamedToClientsThatTakeEvents) {
  HttpFixture f;
  auto cli = f.client();
  const std::string sid = cli.Post("/mcp", kAccept, kInit.dump(), "application/json")->get_header_value("Mcp-Session-Id");
  json slow = call(2, "slow");
  // A progressToken in _meta asks for progress, which makes the server answer this POST as an
  // event stream.
  slow["params"]["_meta"] = {{"progressToken", 7}};
  // Opens the gate after 50 ms, while the POST below is blocked waiting for the slow call.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.release.open();
  });
  auto r = cli.Post("/mcp", with(kAccept, "Mcp-Session-Id", sid), slow.dump(), "application/json");
  releaser.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  const auto progress = r->body.find("\"method\":\"notifications/progress\"");
  const auto answer = r->body.find("\"id\":2");
  ASSERT_NE(progress, std::string::npos) << r->body;
  ASSERT_NE(answer, std::string::npos) << r->body;
  // The progress notification must come before the answer within the same stream.
  EXPECT_LT(progress, answer);
}

TEST(Http, SlowCallDoesNotHoldUpOtherRequests) {
  HttpFixture f;
  auto cli = f.client();
  const std::string sid = cli.Post("/mcp", kAccept, kInit.dump(), "application/json")->get_header_value("Mcp-Session-Id");
  const auto h = with(kAccept, "Mcp-Session-Id", sid);
  std::atomic<int> slow_status{0};
  // The slow call uses its own client, and so its own connection, while cli sends pings on
  // another.
  std::thread slow([&] {
    auto c = f.client();
    slow_status = c.Post("/mcp", h, call(2, "slow").dump(), "application/json")->status;
  });
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(cli.Post("/mcp", h, request(100 + i, "ping").dump(), "application/json")->status, 200);
  EXPECT_EQ(slow_status, 0);  // ordering: every ping answered while the call is held
  f.release.open();
  slow.join();
  EXPECT_EQ(slow_status, 200);
}

TEST(Http, IdleStreamableSessionsAreForgottenButBusyOnesAreKept) {
  // Clients rarely end their sessions; one left idle past the limit is
  // forgotten when a new session starts, while one waiting for a long call
  // is kept however long the call takes.
  auto options = quick();
  // Sessions idle for more than a second become eligible to be forgotten.
  options.session_idle = std::chrono::seconds(1);
  HttpFixture f(options);
  auto cli = f.client();
  const auto open_session = [&] {
    return cli.Post("/mcp", kAccept, kInit.dump(), "application/json")->get_header_value("Mcp-Session-Id");
  };
  const auto ping = [&](const std::string& sid) {
    return cli.Post("/mcp", with(kAccept, "Mcp-Session-Id", sid), request(50, "ping").dump(), "application/json")->status;
  };
  const std::string idle = open_session(), busy = open_session();
  std::atomic<int> slow_status{0};
  std::thread slow([&] {
    auto c = f.client();
    slow_status = c.Post("/mcp", with(kAccept, "Mcp-Session-Id", busy), call(2, "slow").dump(), "application/json")->status;
  });
  // 1.5 s is past the limit, yet idle still answers because pruning happens only when a session
  // starts; the ping also makes it fresh again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ping(idle), 200);  // not looked at until a new session starts, and now used again
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After another 1.5 s without use, starting this session forgets idle but keeps busy, whose call
  // is still held.
  const std::string fresh = open_session();
  EXPECT_EQ(ping(idle), 404);
  EXPECT_EQ(ping(fresh), 200);
  EXPECT_EQ(slow_status, 0);
  f.release.open();
  slow.join();
  EXPECT_EQ(slow_status, 200);
  EXPECT_EQ(ping(busy), 200);
}

TEST(Http, ForeignOriginAndOversizedBodyAreRefused) {
  HttpFixture f;
  auto cli = f.client();
  // The session "x" is unknown, so the 403 shows the Origin check comes before the session lookup,
  // which would give 404.
  for (const char* path : {"/mcp", "/messages/?session_id=x"}) {
    auto r = cli.Post(path, with(kAccept, "Origin", "http://evil.example"), kInit.dump(), "application/json");
    EXPECT_EQ(r->status, 403) << path;
  }
  EXPECT_EQ(cli.Get("/sse", httplib::Headers{{"Origin", "http://evil.example"}})->status, 403);
  // A localhost origin on any port is allowed.
  EXPECT_EQ(cli.Post("/mcp", with(kAccept, "Origin", "http://localhost:5173"), kInit.dump(), "application/json")->status,
            200);
  // 5 MiB of spaces exceeds the body limit and is refused with 413 before any parsing.
  auto r = cli.Post("/mcp", kAccept, std::string(5u << 20, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(Http, BinaryServesLogsPortAndExitsCleanlyOnSigterm) {
  ts::TempDir dir;
  Child child({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--port", "0"});
  // Waiting for " (" as well makes sure the port digits that follow the prefix have all been
  // written before the text is searched.
  ASSERT_TRUE(child.wait_stderr("Listening on http://127.0.0.1:")) << child.err_text();
  ASSERT_TRUE(child.wait_stderr(" (")) << child.err_text();
  std::smatch m;
  const std::string text = child.err_text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Listening on http://127\\.0\\.0\\.1:([0-9]+)")));
  // The start-up line shows the requested port 0, not the port that was chosen.
  EXPECT_NE(text.find("INFO mcp-quorvel.server: Starting mcp-quorvel on SSE at 127.0.0.1:0 ..."), std::string::npos);
  const int port = std::stoi(m[1]);
  {
    SseReader sse(port, "/sse");
    ASSERT_TRUE(sse.wait_for("session_id="));
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Post("/mcp", kAccept, kInit.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["result"]["serverInfo"]["name"], "mcp-quorvel");
    child.signal(SIGTERM);  // with a stream still open
    // Exit status 0, even with a stream still open when the signal came.
    EXPECT_EQ(child.wait(), 0);
  }
  EXPECT_NE(child.err_text().find("INFO mcp-quorvel.server: Shutdown requested (Ctrl+C), exiting."), std::string::npos)
      << child.err_text();
}

TEST(Http, BinaryExitsWithAnErrorWhenThePortIsTaken) {
  ts::TempDir dir;
  // Takes a loopback port by binding to port 0 and listening; getsockname then reports which port
  // the system chose.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const auto r = ts::run_program(
      {ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--port", std::to_string(ntohs(a.sin_port))});
  ::close(s);
  // The program must exit with status 1 and name the address it could not listen on.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR mcp-quorvel.server: cannot listen on 127.0.0.1:"), std::string::npos) << r.err;
}

TEST(Http, TheStdioProgramHandsHttpOverToItsNeighbourAndSaysSoWhenItIsMissing) {
  const fs::path program = ts::quorvel_bin();
  // Skipped when one program carries every transport, because then there is no separate HTTP
  // program to hand over to.
  if (!fs::exists(program.parent_path() / "mcp-quorvel-http")) GTEST_SKIP() << "a single program with every transport";
  ts::TempDir dir;
  fs::create_directories(dir / "bin");
  // The copy sits alone in a fresh directory, so the HTTP program it looks for beside itself is
  // absent.
  fs::copy_file(program, dir / "bin" / "mcp-quorvel");
  const auto r = ts::run_program({(dir / "bin" / "mcp-quorvel").string(), "--stack-root", (dir / "root").string(),
                                  "--transport", "sse", "--port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR mcp-quorvel.server: cannot start " + (dir / "bin" / "mcp-quorvel-http").string() +
                       " for the HTTP transports: No such file or directory"),
            std::string::npos)
      << r.err;
}

TEST(Http, AStopBeforeServingBeginsIsNotMissed) {
  // A signal can arrive between binding and serving: run() must still end.
  mcp::Server server(mcp::ServerInfo{"t", "1", ""}, {});
  mcp::HttpTransport transport(server, quick());
  std::string error;
  ASSERT_TRUE(transport.bind(error)) << error;
  // stop() is called before run() begins serving.
  transport.stop();
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    EXPECT_EQ(transport.run(), 0);
    returned = true;
  });
  // Allows run() up to five seconds to return.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned) << "run() went on serving after stop()";
  if (!returned) {
    // Unblock it the only way left, so that the test ends either way.
    httplib::Client("127.0.0.1", transport.port()).Get("/");
    ::raise(SIGKILL);
  }
  runner.join();
}

TEST(Http, ASecondServerCannotShareThePortOfARunningOne) {
  // Two servers on one port would each get a random share of the clients.
  HttpFixture first;
  ts::TempDir dir;
  const auto r = ts::run_program(
      {ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--port", std::to_string(first.port)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos) << r.err;
  // The running server must still answer after the second program's attempt to share its port.
  EXPECT_EQ(first.client().Post("/mcp", kAccept, kInit.dump(), "application/json")->status, 200);
}

}  // namespace
