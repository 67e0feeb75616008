// The HTTP access token: every request on both transports must carry it,
// over real loopback sockets; and what the served binary logs about it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "../mcp/child.h"
#include "config/settings.h"
#include "mcp/http.h"
#include "support/support.h"

namespace ts = testing_support;
using mcp::json;

namespace {

constexpr const char* kToken = "s3cr3t-T0ken_value";

// The initialize request is the body of both refused and accepted calls, so only the headers
// differ between them.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Serves a transport on a background thread for one test. The constructor binds before the thread
// starts, so bind errors throw at once and port() is known to the client. The destructor calls
// stop() before join(), so the join waits on a run() that has been told to end.
struct Served {
  explicit Served(std::string token) {
    server = std::make_unique<mcp::Server>(mcp::ServerInfo{"t", "1", "i"}, std::vector<mcp::Tool>{});
    mcp::HttpOptions o;
    // Port 0 lets the system pick a free port, which is read back through http->port().
    o.port = 0;
    o.bearer_token = std::move(token);
    o.ping_interval = std::chrono::milliseconds(50);
    http = std::make_unique<mcp::HttpTransport>(*server, o);
    std::string error;
    // A bind failure throws here, so the test fails before any request is sent.
    if (!http->bind(error)) throw std::runtime_error(error);
    // The thread captures this, so the object must outlive it; the destructor's join ensures that.
    runner = std::thread([this] { http->run(); });
  }
  ~Served() {
    http->stop();
    runner.join();
  }
  // The 5-second read timeout makes a server that never answers fail the test instead of hanging
  // it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", http->port());
    c.set_read_timeout(5, 0);
    return c;
  }
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<mcp::HttpTransport> http;
  std::thread runner;
};

// Every authenticated request in this file sends this Accept value alongside the Authorization
// header.
httplib::Headers auth(const std::string& value) {
  return {{"Authorization", value}, {"Accept", "application/json, text/event-stream"}};
}

// The scheme ignores case and tolerates extra blanks around the token. The token must match
// exactly: no extra or missing characters, no prefix, no case change, no other scheme and no
// missing separator.
TEST(HttpToken, BearerMatchesTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("Bearer ") + kToken, true},
      {std::string("bearer ") + kToken, true},  // the scheme is case-insensitive
      {std::string("BEARER  ") + kToken + " ", true},
      {std::string("Bearer ") + kToken + "x", false},
      {std::string("Bearer ") + std::string(kToken).substr(1), false},
      {std::string("Bearer ") + std::string(kToken, 5), false},  // a prefix
      {"Bearer S3CR3T-t0KEN_VALUE", false},                    // the token itself is not
      {std::string("Basic ") + kToken, false},
      {std::string("Bearer") + kToken, false},
      {kToken, false},
      {"Bearer ", false},
      {"", false},
  };
  // Streaming the header names the failing row.
  for (const auto& [header, expected] : cases) EXPECT_EQ(mcp::bearer_matches(header, kToken), expected) << header;
  // With an empty configured token, even a header whose token part is empty is rejected.
  EXPECT_FALSE(mcp::bearer_matches("Bearer ", "")) << "an empty token matches nothing";
}

// Accepted: any 127.x.y.z address, localhost in any case, and ::1 with or without brackets.
// Rejected: wildcard addresses, short, long or out-of-range dotted quads, a name that merely
// starts with 127, and the empty string.
TEST(HttpToken, LoopbackTable) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(mcp::is_loopback_host(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.168.1.5", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127.example.org", ""})
    EXPECT_FALSE(mcp::is_loopback_host(h)) << h;
}

// Every route, the unknown ones included, answers 401 with the challenge
// until the right token comes; then both transports work as usual.
TEST(HttpToken, EveryRequestOfBothTransportsNeedsTheToken) {
  Served s(kToken);
  auto c = s.client();
  const std::string good = std::string("Bearer ") + kToken;
  // There are three bad forms: no Authorization header at all, a wrong token, and the right token
  // under the wrong scheme.
  for (const std::string& bad : {std::string(), std::string("Bearer wrong"), std::string("Basic ") + kToken}) {
    SCOPED_TRACE(bad);
    // The empty case sends no headers at all, not even Accept.
    httplib::Headers h = bad.empty() ? httplib::Headers{} : auth(bad);
    std::vector<httplib::Result> results;
    results.push_back(c.Post("/mcp", h, kInit, "application/json"));
    results.push_back(c.Get("/sse", h));
    // This session id was never issued, yet the answer must still be 401, so authorisation is
    // checked before the session is looked up.
    results.push_back(c.Post("/messages/?session_id=abc", h, "{}", "application/json"));
    results.push_back(c.Delete("/mcp", h));
    // An unknown path also gets 401 rather than a not-found answer.
    results.push_back(c.Get("/nowhere", h));
    for (auto& r : results) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
      // The Basic case sends the real token, so this also checks that a refusal does not echo it
      // back.
      EXPECT_EQ(r->body.find(kToken), std::string::npos);
      // A refused initialize must not create a session.
      EXPECT_EQ(r->get_header_value("Mcp-Session-Id"), "");
    }
  }

  auto init = c.Post("/mcp", auth(good), kInit, "application/json");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;
  const std::string session = init->get_header_value("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  // A session id is no substitute for the token.
  auto list = c.Post("/mcp", {{"Mcp-Session-Id", session}},
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json");
  ASSERT_TRUE(list);
  // This is a valid session id without an Authorization header.
  EXPECT_EQ(list->status, 401);
  auto h = auth(good);
  h.emplace("Mcp-Session-Id", session);
  list = c.Post("/mcp", h, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;

  // The legacy stream opens with the token and names where to post.
  std::string text;
  // The stream uses a client of its own, and it ends when the content receiver below returns
  // false.
  httplib::Client sc("127.0.0.1", s.http->port());
  sc.set_read_timeout(5, 0);
  int status = 0;
  sc.Get("/sse", auth(good),
         [&](const httplib::Response& r) {
           status = r.status;
           return true;
         },
         [&](const char* d, std::size_t n) {
           text.append(d, n);
           // Reading stops once the endpoint's session_id has arrived, which closes the otherwise
           // open stream.
           return text.find("session_id=") == std::string::npos;
         });
  EXPECT_EQ(status, 200);
  EXPECT_NE(text.find("event: endpoint"), std::string::npos) << text;
}

TEST(HttpToken, WithoutATokenNothingIsAsked) {
  // An empty token turns the check off, so a request without Authorization gets 200.
  Served s("");
  auto r = s.client().Post("/mcp", {{"Accept", "application/json, text/event-stream"}}, kInit, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The environment variable beats the file, an empty variable falls back to the file, and no source
// at all gives "". A token with a blank is rejected with an error that does not quote it.
TEST(HttpToken, SettingAndEnvironment) {
  ts::TempDir dir;
  const auto file = dir / "q.yaml";
  ts::write_text(file, "stack_root: /s\nhttp_token: from-file\n");
  ::unsetenv(config::HTTP_TOKEN_ENV);
  EXPECT_EQ(config::load_settings(file.string(), {}).http_token, "from-file");
  ::setenv(config::HTTP_TOKEN_ENV, "from-env", 1);
  EXPECT_EQ(config::load_settings(file.string(), {}).http_token, "from-env");
  ::setenv(config::HTTP_TOKEN_ENV, "", 1);
  EXPECT_EQ(config::load_settings(file.string(), {}).http_token, "from-file") << "an empty variable is not a token";
  ::unsetenv(config::HTTP_TOKEN_ENV);
  ts::write_text(file, "stack_root: /s\n");
  EXPECT_EQ(config::load_settings(file.string(), {}).http_token, "");
  ts::write_text(file, "stack_root: /s\nhttp_token: \"two words\"\n");
  try {
    config::load_settings(file.string(), {});
    ADD_FAILURE() << "a token with a blank cannot travel in a header";
  } catch (const config::SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).find("two words"), std::string::npos) << "the message must not show the token";
  }
}

// Returns 0 when no listening line is found; the ASSERT_GT callers turn that into a failure.
int port_from(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("Listening on http://[^ ]*:([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

// The served binary: the token from the environment guards it, never shows
// in its log, and an exposed address without one draws a warning.
TEST(HttpToken, BinaryTakesTheTokenFromTheEnvironmentAndNeverLogsIt) {
  ts::TempDir dir;
  ::setenv(config::HTTP_TOKEN_ENV, kToken, 1);
  // The variable is set only around this start and unset right after, so later tests in the
  // process do not inherit it.
  mcp_test::Child child({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--port", "0", "--log-level",
                         "DEBUG"});
  ::unsetenv(config::HTTP_TOKEN_ENV);
  // This line is logged once the server listens, and it is followed by the line carrying its
  // address and port.
  ASSERT_TRUE(child.wait_stderr(" (Streamable")) << child.err_text();
  const int port = port_from(child.err_text());
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  // The near miss contains the whole token plus a suffix, so a prefix comparison would wrongly
  // accept it.
  auto denied = c.Post("/mcp", auth(std::string("Bearer ") + kToken + "-near-miss"), kInit, "application/json");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  auto allowed = c.Post("/mcp", auth(std::string("Bearer ") + kToken), kInit, "application/json");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  // Clean shutdown is the transport tests' business; here only what was
  // logged while serving matters.
  ASSERT_TRUE(child.wait_stderr("WARNING mcp-quorvel.http: refused a request without a valid bearer token"))
      << child.err_text();
  // Requests carrying the token and a longer string containing it were both served, and neither
  // may show up in the log.
  EXPECT_EQ(child.err_text().find(kToken), std::string::npos) << child.err_text();
  // With the default host and a token set, no exposure warning is expected.
  EXPECT_EQ(child.err_text().find("reachable from other machines"), std::string::npos) << child.err_text();
}

TEST(HttpToken, ExposedAddressWithoutATokenIsWarnedAbout) {
  ts::TempDir dir;
  ::unsetenv(config::HTTP_TOKEN_ENV);
  // The server listens on every interface with no token set, which is the case the warning is for.
  mcp_test::Child child({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--port", "0", "--host",
                         "0.0.0.0"});
  ASSERT_TRUE(child.wait_stderr(" (Streamable")) << child.err_text();
  EXPECT_NE(child.err_text().find("WARNING mcp-quorvel.server: 0.0.0.0 is reachable from other machines and no "
                                  "http_token is set"),
            std::string::npos)
      << child.err_text();
  // Without a token nothing is asked; an answered request also shows the
  // server is serving before it is told to stop.
  const int port = port_from(child.err_text());
  ASSERT_GT(port, 0);
  auto r = httplib::Client("127.0.0.1", port).Post("/mcp", {{"Accept", "application/json, text/event-stream"}}, kInit,
                                                   "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
