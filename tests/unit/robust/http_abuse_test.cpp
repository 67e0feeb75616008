// Hostile and broken HTTP clients against the real binary on loopback: each
// one is answered sensibly or cut off, other clients are served meanwhile,
// and the server's memory stays bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/support.h"
#include "process.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = testing_support;

namespace {

// One raw TCP connection: what we send is exactly what goes on the wire.
class Conn {
 public:
  // Connects to loopback. On failure the descriptor is closed and set to -1, so ok() is false and
  // the caller can assert on it.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted because each Conn owns its descriptor and closes it on destruction.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }

  // False once the peer stopped taking data (closed or reset).
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
      // in the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes or any error other than EINTR means the peer stopped taking data.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `enough` says so, the peer closes, or `limit` passes.
  std::string read(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& enough = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // text_ keeps everything read on this connection across calls, so enough is judged on the
    // whole stream, earlier reads included.
    while (!closed_ && !(enough && enough(text_))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error ends this read but does not mark the connection closed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv returning 0 (orderly close) or an error marks the connection closed, so later reads
      // return the collected text at once.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  bool closed() const { return closed_; }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
  bool closed_ = false;
};

// True once a whole response with its body (by Content-Length) is there.
bool whole_response(const std::string& t) {
  const auto head_end = t.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::smatch m;
  const std::string head = t.substr(0, head_end);
  // Without Content-Length the head alone counts as whole. A head ending at index 100 with
  // Content-Length 40 needs 100 + 4 + 40 = 144 bytes.
  if (!std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) return true;
  return t.size() >= head_end + 4 + std::stoul(m[1]);
}

int status_of(const std::string& t) {
  std::smatch m;
  // Status 0 means the text does not begin with an HTTP status line, for example an empty reply.
  return std::regex_search(t, m, std::regex("^HTTP/1\\.[01] ([0-9]{3})")) ? std::stoi(m[1]) : 0;
}

std::string body_of(const std::string& t) {
  const auto at = t.find("\r\n\r\n");
  return at == std::string::npos ? "" : t.substr(at + 4);
}

// Content-Length is the exact body size, and Connection: close makes the server end the connection
// after answering, which read also treats as a stop.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nConnection: close\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using robust::vm_rss_kb;

class HttpAbuse : public ::testing::Test {
 protected:
  ts::TempDir dir;
  std::unique_ptr<robust::Process> server;
  int port = 0;

  void SetUp() override {
    // Port 0 lets the server choose its port, which is then parsed from its "Listening on" stderr
    // line.
    server = std::make_unique<robust::Process>(
        std::vector<std::string>{ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--port", "0"},
        dir / "server.err");
    const auto p = server->wait_stderr("Listening on http://127\\.0\\.0\\.1:([0-9]+) ");
    ASSERT_TRUE(p) << server->err_text();
    port = std::stoi(*p);
  }

  // A well-behaved client still gets its answer, promptly.
  void expect_served(const std::string& when) {
    const auto t0 = std::chrono::steady_clock::now();
    Conn c(port);
    ASSERT_TRUE(c.ok()) << when;
    const json init = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                       {"params", {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
    c.send(post("/mcp", init.dump()));
    const std::string r = c.read(5s, whole_response);
    EXPECT_EQ(status_of(r), 200) << when << ": " << r.substr(0, 300);
    EXPECT_NE(body_of(r).find("\"serverInfo\""), std::string::npos) << when;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << when;
  }
};

TEST_F(HttpAbuse, BrokenAndHostileRequestsAreAnsweredOrCutOff) {
  const long rss_before = vm_rss_kb(server->pid());
  // 100000 brackets deep, nested again inside the id, the params or the tool arguments of the
  // cases below.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(100000, '}');
  auto call = [](const std::string& id, const std::string& method, const std::string& params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":" + params + "}";
  };

  struct Case {
    std::string name;
    std::string wire;
    // A status 0 in the list also accepts a connection closed without any answer.
    std::vector<int> statuses;  // any of these; 0 means the server may also just close
  };
  const std::vector<Case> cases = {
      {"garbage bytes", std::string("\x16\x03\x01\x02\x00\xff\xfe garbage\r\n\r\n", 19), {400, 0}},
      {"no request line", "\r\n\r\n\r\n", {400, 0}},
      {"huge request line", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {400, 414, 0}},
      {"ten thousand headers (accepted: they fit the size limits)", [] {
         std::string s = "GET /sse HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 10000; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(), {200, 400, 431, 0}},
      {"declared body far over the cap",
       "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n{",
       {413, 0}},
      {"chunked body over the cap", [] {
         std::string s = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
         // Six chunks of 0x100000 bytes (1 MiB each) exceed the body cap that the 413 case
         // expects.
         const std::string chunk(1 << 20, ' ');
         for (int i = 0; i < 6; ++i) s += "100000\r\n" + chunk + "\r\n";
         return s + "0\r\n\r\n";
       }(), {413, 400, 0}},
      {"negative content length", "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", {400, 413, 0}},
      {"invalid UTF-8 in JSON", post("/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\xff\xfe\"}"), {200, 400}},
      {"not JSON at all", post("/mcp", "\x01\x02\x03 hello"), {200, 400}},
      {"array nested 100000 deep", post("/mcp", deep_array), {200, 400}},
      {"object nested 100000 deep", post("/mcp", deep_object), {200, 400}},
      {"deep id", post("/mcp", call(deep_array, "ping", "{}")), {200, 400}},
      {"deep params", post("/mcp", call("7", "initialize", deep_object)), {200, 400}},
      {"deep tool arguments", post("/mcp", call("8", "tools/call", "{\"name\":\"describe_profile\",\"arguments\":{\"name\":" + deep_array + "}}")),
       {200, 400, 404}},
      {"batch of a thousand garbage items", post("/mcp", "[" + [] {
         std::string s = "1";
         for (int i = 0; i < 1000; ++i) s += ",{\"x\":" + std::to_string(i) + "}";
         return s;
       }() + "]"), {200, 400}},
      {"unknown legacy session", post("/messages/?session_id=no-such-session", call("1", "ping", "{}")), {404}},
      {"legacy post without session", post("/messages/", call("1", "ping", "{}")), {400, 404}},
      {"unknown streamable session", post("/mcp", call("1", "ping", "{}"), "Mcp-Session-Id: no-such-session\r\n"), {404}},
      {"unknown session stream", "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nMcp-Session-Id: nope\r\n\r\n",
       {404, 405}},
      {"unknown session delete", "DELETE /mcp HTTP/1.1\r\nHost: x\r\nMcp-Session-Id: nope\r\n\r\n", {404, 405}},
      {"foreign origin on /mcp", post("/mcp", call("1", "ping", "{}"), "Origin: http://evil.example\r\n"), {403}},
      {"foreign origin on /sse", "GET /sse HTTP/1.1\r\nHost: x\r\nOrigin: https://127.0.0.1.evil.example\r\n\r\n", {403}},
      {"null origin", post("/mcp", call("1", "ping", "{}"), "Origin: null\r\n"), {403}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    // The send result is ignored: a server that stops reading early and answers or closes has
    // still handled the case.
    conn.send(c.wire);  // the server may stop reading early: that is an answer too
    const std::string r = conn.read(5s, whole_response);
    const int status = status_of(r);
    // A read that timed out while the connection is still open yields status 0 without closed, and
    // that is never allowed.
    const bool closed_without_answer = status == 0 && conn.closed();
    const bool allowed = std::find(c.statuses.begin(), c.statuses.end(), status) != c.statuses.end() ||
                         (closed_without_answer && std::find(c.statuses.begin(), c.statuses.end(), 0) != c.statuses.end());
    EXPECT_TRUE(allowed) << "status " << status << (conn.closed() ? " (closed)" : " (still open)") << ": "
                         << r.substr(0, 300);
    // A JSON-RPC answer to a malformed message is an error, never a result.
    if (status == 200 && c.wire.rfind("POST /mcp", 0) == 0 && c.name != "deep params") {
      // Parsing is done without exceptions; a body that is not JSON is discarded and not checked.
      const auto body = json::parse(body_of(r), nullptr, false);
      if (!body.is_discarded()) {
        EXPECT_NE(body.dump().find("\"error\""), std::string::npos) << body_of(r).substr(0, 300);
      }
    }
    // After every case a normal client must still be served, so one bad request cannot block the
    // next.
    expect_served("after " + c.name);
  }
  ASSERT_TRUE(server->alive()) << "the server died: " << server->err_text();
  const long rss_after = vm_rss_kb(server->pid());
  std::cout << "[ figures ] " << cases.size() << " abuse cases; VmRSS " << rss_before << " kB -> " << rss_after << " kB\n";
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory in quarantine: no bound to read there
  // VmRSS is in kB, so the bound is 64 MiB of growth over all the cases.
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "memory grew by " << (rss_after - rss_before) << " kB";
#endif
}

// Splits what was read into whole responses; what is left over stays.
std::vector<std::string> take_responses(std::string& text) {
  std::vector<std::string> out;
  // Each loop takes one response of head plus Content-Length body from the front of text. An
  // incomplete tail stays in text for the caller.
  while (whole_response(text)) {
    const auto head_end = text.find("\r\n\r\n");
    std::smatch m;
    const std::string head = text.substr(0, head_end);
    const std::size_t length = std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")) ? std::stoul(m[1]) : 0;
    out.push_back(text.substr(0, head_end + 4 + length));
    text.erase(0, head_end + 4 + length);
  }
  return out;
}

TEST_F(HttpAbuse, OneConnectionCarriesManyRequestsInOrder) {
  const std::string init = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                {"params", {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}.dump();
  const auto keep = [](const std::string& path, const std::string& body, const std::string& extra = "") {
    std::string wire = post(path, body, extra);
    // 17 is the length of "Connection: close".
    wire.replace(wire.find("Connection: close"), 17, "Connection: keep-alive");
    return wire;
  };
  Conn c(port);
  ASSERT_TRUE(c.ok());

  // A client that waits for the interim answer before it sends the body.
  std::string head = keep("/mcp", init, "Expect: 100-continue\r\n");
  // The body is cut off and sent only after the 100 interim reply, as a client honouring Expect:
  // 100-continue does.
  const std::string body = head.substr(head.find("\r\n\r\n") + 4);
  head.resize(head.size() - body.size());
  ASSERT_TRUE(c.send(head));
  const std::string interim = c.read(5s, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(status_of(interim), 100) << interim;
  std::string text = interim.substr(interim.find("\r\n\r\n") + 4);
  ASSERT_TRUE(c.send(body));
  c.read(5s, [&](const std::string& t) {
    // text_ begins with the interim reply, so the final response is looked for after the interim's
    // head end.
    std::string rest = t.substr(interim.find("\r\n\r\n") + 4);
    return whole_response(rest);
  });
  text = c.text().substr(interim.find("\r\n\r\n") + 4);
  auto answers = take_responses(text);
  ASSERT_EQ(answers.size(), 1u) << text;
  EXPECT_EQ(status_of(answers[0]), 200) << answers[0];
  std::smatch m;
  // The session id header returned by initialize is needed on every later request of this session.
  ASSERT_TRUE(std::regex_search(answers[0], m, std::regex("Mcp-Session-Id: *([0-9a-f]+)"))) << answers[0];
  const std::string session = "Mcp-Session-Id: " + m[1].str() + "\r\n";

  // Then three requests in one write: each answered, in the order sent, the
  // catalogue (too large to be gathered: it goes out beside its head) between
  // the others.
  const std::size_t before = c.text().size();
  // A notification, a list and a ping are sent in one write. The answers must arrive whole and in
  // order, with nothing left over and the connection still open.
  ASSERT_TRUE(c.send(keep("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session) +
                     keep("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session) +
                     keep("/mcp", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session)));
  c.read(10s, [&](const std::string& t) {
    std::string rest = t.substr(before);
    return take_responses(rest).size() >= 3;
  });
  text = c.text().substr(before);
  answers = take_responses(text);
  ASSERT_EQ(answers.size(), 3u) << c.text().substr(before, 500);
  EXPECT_TRUE(text.empty()) << text.substr(0, 300);
  // The notification is acknowledged with 202 and no JSON-RPC result.
  EXPECT_EQ(status_of(answers[0]), 202);
  EXPECT_EQ(status_of(answers[1]), 200);
  const auto list = json::parse(body_of(answers[1]));
  EXPECT_EQ(list["id"], 2);
  // The catalogue must list 41 tools.
  EXPECT_EQ(list["result"]["tools"].size(), 41u);
  EXPECT_EQ(json::parse(body_of(answers[2])), json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_FALSE(c.closed());
}

// The twenty connections open in one burst against a server that has just
// started: with the listening backlog the HTTP library sets on its own (5),
// most of them were reset after their first byte.
TEST_F(HttpAbuse, SlowClientsDoNotHoldUpOthers) {
  // Twenty clients dribbling a request one byte at a time, while others are
  // served. Bounded: a few bytes each, then the test moves on.
  std::vector<std::unique_ptr<Conn>> slow;
  // All twenty connections open at once, the burst the listening backlog must absorb.
  for (int i = 0; i < 20; ++i) slow.push_back(std::make_unique<Conn>(port));
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t b = 0; b < 6; ++b) {
    // One byte per client per round, for six rounds 150 ms apart, with a normal client served in
    // each round.
    for (auto& c : slow) c->send(head.substr(b, 1));
    expect_served("while slow clients dribble, byte " + std::to_string(b));
    std::this_thread::sleep_for(150ms);
  }
  // A slow client that finally completes its request is answered too.
  Conn& last = *slow.front();
  // The body below is exactly 40 bytes, matching the declared Content-Length.
  last.send(head.substr(6) + "Content-Type: application/json\r\nContent-Length: 40\r\nConnection: close\r\n\r\n");
  last.send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  const std::string r = last.read(5s, whole_response);
  EXPECT_EQ(status_of(r), 400) << "closed: " << last.closed() << " text: " << r;  // no session: refused, but answered
}

TEST_F(HttpAbuse, HundredsOfOpenStreams) {
  const long rss_before = vm_rss_kb(server->pid());
  constexpr int kStreams = 300;
  std::vector<std::unique_ptr<Conn>> streams;
  int opened = 0;
  // One after another, each kept open: bursts of connections are a separate
  // matter (see the slow-client test).
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(streams.back()->ok()) << i;
    // Streams are opened one at a time, and each counts only after a 200 with its endpoint event
    // carrying a session_id.
    streams.back()->send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    const std::string t =
        streams.back()->read(5s, [](const std::string& x) { return x.find("session_id=") != std::string::npos; });
    if (status_of(t) == 200 && t.find("event: endpoint") != std::string::npos) ++opened;
  }
  EXPECT_EQ(opened, kStreams);
  expect_served("with hundreds of streams open");
  const long rss_open = vm_rss_kb(server->pid());
  // Destroying every Conn closes all 300 sockets; the server must still serve afterwards.
  streams.clear();
  expect_served("after the streams closed");
  const long rss_after = vm_rss_kb(server->pid());
  std::cout << "[ figures ] " << kStreams << " streams; VmRSS " << rss_before << " kB, " << rss_open
            << " kB open, " << rss_after << " kB after\n";
  // VmRSS is in kB, so 300 open streams may add at most 128 MiB.
  EXPECT_LT(rss_open - rss_before, 128 * 1024);
}

}  // namespace
