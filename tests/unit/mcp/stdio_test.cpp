// The stdio transport, and the real binary over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "mcp/protocol.h"
#include "mcp/stdio.h"
#include "support/support.h"
#include "tools/catalogue.h"
#include "util/yaml.h"

using mcp::json;
namespace ts = testing_support;

namespace {

// Parses one JSON value per line of output; empty output gives an empty vector.
std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) v.push_back(json::parse(line));  // throws on anything else
  return v;
}

// Each message is one line ending in a newline.
std::string msg(const json& m) { return m.dump() + "\n"; }

const json kInit = json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", json::object()},
                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
const json kInitialized = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

TEST(Stdio, SessionListsAndCallsThenExitsAtEndOfInput) {
  ts::TempDir dir;
  const json list = json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  const json call = json{{"jsonrpc", "2.0"},
                         {"id", 3},
                         {"method", "tools/call"},
                         {"params", {{"name", "list_install_profiles"}, {"arguments", json::object()}}}};
  const auto r = ts::run_program({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio"},
                                 msg(kInit) + msg(kInitialized) + msg(list) + "\r\n" + msg(call));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Starting mcp-quorvel on stdio transport..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stack_root=" + (dir / "root").string() + "  relay_name=quorvel  secret_backend=auto"),
            std::string::npos)
      << r.err;
  const auto got = lines(r.out);
  // Three answers, for initialize, tools/list and tools/call; the notification gets none.
  ASSERT_EQ(got.size(), 3u) << r.out;
  EXPECT_EQ(got[0]["result"]["serverInfo"]["name"], "mcp-quorvel");
  EXPECT_EQ(got[0]["result"]["protocolVersion"], "2025-06-18");

  std::vector<std::string> names;
  for (const auto& t : got[1]["result"]["tools"]) names.push_back(t["name"]);
  ASSERT_NE(std::find(names.begin(), names.end(), "list_install_profiles"), names.end());
  // whatever has landed so far, in catalogue order
  std::vector<std::string> in_order;
  // Picks out the listed names in catalogue order. If this equals names, the list followed the
  // catalogue.
  for (auto n : tools::CATALOGUE)
    if (std::find(names.begin(), names.end(), n) != names.end()) in_order.emplace_back(n);
  EXPECT_EQ(names, in_order);

  const json& result = got[2]["result"];
  EXPECT_EQ(result["isError"], false);
  // The text is loaded as YAML and must equal structuredContent once dumped back to JSON.
  const auto doc = util::yaml::load(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(doc["status"], "ok");
  // A fresh stack root must list four profiles, live-db among them.
  EXPECT_EQ(doc["count"], 4);
  EXPECT_TRUE(doc["profiles"].contains("live-db"));
  EXPECT_EQ(json(doc).dump(), result["structuredContent"].dump());
}

TEST(Stdio, BurstOfCallsIsAnsweredLineByLineAndNothingIsLostAtEndOfInput) {
  // Answers from several workers share one output; each must arrive whole,
  // once, and the last ones must be out before the process exits.
  ts::TempDir dir;
  std::string input = msg(kInit) + msg(kInitialized);
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i)
    input += msg(json{{"jsonrpc", "2.0"},
                      {"id", 100 + i},
                      {"method", "tools/call"},
                      {"params", {{"name", "list_install_profiles"}, {"arguments", json::object()}}}});
  const auto r = ts::run_program({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio"},
                                 input);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = lines(r.out);
  // One answer per call plus one for initialize; the notification is not answered.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCalls + 1));
  std::vector<int> seen(kCalls, 0);
  for (std::size_t i = 1; i < got.size(); ++i) {
    const int id = got[i]["id"].get<int>() - 100;
    ASSERT_TRUE(id >= 0 && id < kCalls) << got[i].dump();
    ++seen[static_cast<std::size_t>(id)];
    EXPECT_EQ(got[i]["result"]["structuredContent"]["count"], 4);
  }
  // Every id from 100 to 599 must be answered exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kCalls);
}

TEST(Stdio, NotificationLeavesStdoutEmpty) {
  ts::TempDir dir;
  const auto r = ts::run_program({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio"},
                                 msg(kInitialized) + msg(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                                                              {"params", {{"requestId", 5}}}}));
  EXPECT_EQ(r.status, 0) << r.err;
  // Two notifications and no requests must leave stdout empty.
  EXPECT_EQ(r.out, "");
}

TEST(Stdio, MalformedLinesAreAnsweredAndServingGoesOn) {
  ts::TempDir dir;
  const auto r = ts::run_program({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio"},
                                 "{oops\n\n[1,2\n" + msg(json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}}) +
                                     R"({"jsonrpc":"2.0","id":8,"method":"ping"})");  // last line unterminated
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0]["error"]["code"], -32700);
  EXPECT_EQ(got[1]["error"]["code"], -32700);
  EXPECT_EQ(got[2], (json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::object()}}));
  EXPECT_EQ(got[3]["id"], 8);
}

// What one read brings is answered in one write where the answers are made on
// the reading thread, and never as a broken line. The output is a datagram
// socket, so each write arrives as one record.
TEST(Stdio, AnswersOfOneReadGoOutTogetherAndWhole) {
  struct Case {
    int calls;
    std::size_t answer_size;
    // one_write expects every answer to leave in a single record; false expects more than one.
    bool one_write;
  };
  // The second case's answers pass the hold limit yet fit the socket's buffer,
  // since nothing reads them before the transport is done.
  for (const Case c : {Case{20, 40, true}, Case{100, 400, false}}) {
    SCOPED_TRACE(c.calls);
    // The read's scope is made once and lives while its calls are answered.
    int scopes = 0, alive = 0, answered_outside = 0;
    mcp::ServerOptions options;
    // scopes counts every read scope made and alive counts those still live. shared_ptr runs its
    // deleter even on a null pointer, so alive falls back when the last holder lets go.
    options.read_scope = [&] {
      ++scopes;
      ++alive;
      return std::shared_ptr<void>(nullptr, [&](void*) { --alive; });
    };
    std::vector<mcp::Tool> tools;
    tools.push_back({"memo", "Answers from memory.", {}, {}, [&](const mcp::Args&, mcp::CallContext&) {
                       // Counts any answer made while no read scope, or more than one, is alive.
                       if (alive != 1) ++answered_outside;
                       return mcp::ToolResult{std::string(c.answer_size, 'x'), nullptr, false};
                     }});
    // Marks memo as a tool whose calls are answered on the reading thread, inside the read's
    // scope, which the counters check.
    tools.back().from_memory = true;
    mcp::Server server({"t", "1", ""}, std::move(tools), options);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    // SOCK_SEQPACKET keeps each write as one record, so the number of recv results is the number
    // of writes.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
    std::string input = "{oops\n" + msg(json{{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
    for (int i = 0; i < c.calls; ++i)
      input += msg(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"}, {"params", {{"name", "memo"}}}});
    ASSERT_LT(input.size(), 65536u);  // one read takes it all
    // Closing the write end puts end-of-input right after the data, so run() returns once
    // everything is answered.
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    {
      // The transport is destroyed before the records are read, so everything it wrote is already
      // queued.
      mcp::StdioTransport transport(server, in[0], out[0]);
      EXPECT_EQ(transport.run(), 0);
    }
    ::close(in[0]);
    ::close(out[0]);
    std::vector<std::string> records;
    std::string buf(1 << 20, '\0');
    // MSG_DONTWAIT ends the loop when the queue is empty instead of blocking. The 1 MiB buffer is
    // larger than any record here.
    for (ssize_t n; (n = ::recv(out[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
      records.emplace_back(buf.data(), static_cast<std::size_t>(n));
    ::close(out[1]);
    if (c.one_write) EXPECT_EQ(records.size(), 1u);
    else EXPECT_GT(records.size(), 1u);
    std::string all;
    for (const auto& r : records) {
      // Every record must end in a newline, so no answer line is split across two writes.
      EXPECT_EQ(r.back(), '\n');
      all += r;
    }
    const auto got = lines(all);
    // One more answer for the parse error and one for the ping, then each call in input order.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.calls + 2));
    EXPECT_EQ(got[0]["error"]["code"], -32700);
    EXPECT_EQ(got[1]["id"], "p");
    for (int i = 0; i < c.calls; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i) + 2]["id"], i);
    // One read brought all the input, so there must be exactly one scope, gone by the end, and
    // every memo answer made while it was alive.
    EXPECT_EQ(scopes, 1);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(answered_outside, 0);
  }
}

TEST(Stdio, InterruptOrTerminateExitsCleanlyWithTheShutdownLine) {
  // The same clean exit and log line are checked for SIGINT and for SIGTERM.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ts::TempDir dir;
    mcp_test::Child child({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio"});
    ASSERT_TRUE(child.wait_stderr("Starting mcp-quorvel on stdio transport..."));
    child.write(msg(kInit));
    // A full line of output shows the server answered initialize, so it is serving when the signal
    // arrives.
    ASSERT_TRUE(child.wait_stdout("\n"));
    child.signal(sig);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.err_text().find("INFO mcp-quorvel.server: Shutdown requested (Ctrl+C), exiting."),
              std::string::npos)
        << child.err_text();
  }
}

TEST(Stdio, AnswersWithoutMappingLibrariesItDoesNotNeed) {
  // Where the program is split, the stdio one must stay lean: these
  // libraries cost more to map than the rest of a start.
  const auto http_program = std::filesystem::path(ts::quorvel_bin()).parent_path() / "mcp-quorvel-http";
  if (!std::filesystem::exists(http_program)) GTEST_SKIP() << "a single program with every transport";
  ts::TempDir dir;
  mcp_test::Child child({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio"});
  child.write(msg(kInit) + msg(kInitialized) +
              msg(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                       {"params", {{"name", "list_install_profiles"}, {"arguments", json::object()}}}}));
  ASSERT_TRUE(child.wait_stdout("\"id\":2"));
  // /proc/<pid>/maps lists every file the process has mapped; a plain substring search for each
  // library name is enough.
  const std::string maps = ts::read_text("/proc/" + std::to_string(child.pid()) + "/maps");
  std::vector<std::string> absent{"libcpp-httplib", "libssl", "libcrypto", "libcurl", "libarchive"};
#ifdef QUORVEL_STATIC_LINK_RUNTIME
  // Built in: binding the shared C++ runtime's symbols costs a fifth of a start.
  absent.insert(absent.end(), {"libstdc++", "libgcc_s", "libfmt", "libyaml"});
#endif
  for (const auto& lib : absent) EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
  // Closing stdin is end of input, after which the program must exit with 0.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
