// The try-it sandbox: what scripts/sandbox.sh prepares is found by the
// served program, and is enough to run a first operation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../mcp/child.h"
#include "mcp/tool.h"
#include "support/support.h"
#include "util/yaml.h"

namespace ts = testing_support;
namespace fs = std::filesystem;
using mcp::json;

namespace {

// Talks JSON-RPC to the launcher over stdio. The constructor completes the handshake: initialize
// with id 0, wait for its answer, then send the initialized notification. call numbers later
// requests from 1 upward. The destructor closes stdin so the child can exit, then waits for it.
class Session {
 public:
  explicit Session(const fs::path& launcher) : child_({launcher.string(), "--transport", "stdio"}) {
    send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-03-26"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    // The initialized notification must follow the initialize answer, so the answer is awaited
    // first.
    answer(0);
    child_.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  ~Session() {
    child_.close_stdin();
    child_.wait();
  }
  // Calls a tool and waits for its answer: the result document.
  util::yaml::Value call(const std::string& tool, const json& args = json::object()) {
    // Ids start at 1, so they never collide with the initialize id 0.
    const int id = ++next_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
    const json m = answer(id);
    if (!m.contains("result")) throw std::runtime_error(m.dump());
    // The first content item's text is the tool's YAML document; an error reply has no result and
    // throws with the whole message.
    return util::yaml::load(m["result"]["content"][0]["text"].get<std::string>());
  }
  const std::string& err() const { return child_.err_text(); }

 private:
  void send(const json& m) { child_.write(m.dump() + "\n"); }
  // Each pass rescans all of stdout from the start for a line whose id matches. It polls in 100 ms
  // steps and gives up after 30 seconds.
  json answer(int id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const std::string& out = child_.out_text();
      for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        // With exceptions off, a partial or non-JSON line parses to a discarded value, which
        // is_object rejects.
        const json m = json::parse(out.substr(start, end - start), nullptr, false);
        if (m.is_object() && m.contains("id") && m["id"] == id) return m;
      }
      // Reads whatever arrives meanwhile; the needle never occurs.
      child_.wait_stdout("\x01", std::chrono::milliseconds(100));
    }
    throw std::runtime_error("no answer " + std::to_string(id) + "\n" + child_.err_text());
  }
  mcp_test::Child child_;
  int next_ = 0;
};

TEST(Sandbox, PreparedTreeIsDiscoveredAndUsable) {
  ts::TempDir tmp;
  const fs::path dir = tmp / "sb";
  // The two variables point the script at the built program and the simulator.
  const auto r = ts::run_program({(ts::source_dir() / "scripts" / "sandbox.sh").string(), dir.string()}, "",
                                 {{"QUORVEL_BIN", ts::quorvel_bin()}, {"QUORVEL_SIM", ts::sim_bin()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The path is canonicalised only after the script has created it, since canonical needs it to
  // exist.
  const fs::path root = fs::canonical(dir);
  const fs::path launcher = root / "serve.sh";
  EXPECT_NE(r.out.find(launcher.string() + "\n"), std::string::npos) << r.out;
  // The client snippet is valid JSON naming the launcher.
  const auto open = r.out.find("{\n");
  const auto close = r.out.find("\n}\n");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << r.out;
  // The length close + 2 - open ends on the closing brace: with "{\n" at 10 and "\n}\n" at 40, it
  // takes 32 characters, indices 10 to 41.
  const json snippet = json::parse(r.out.substr(open, close + 2 - open));
  EXPECT_EQ(snippet["mcpServers"]["quorvel-sandbox"]["command"], launcher.string());
  // The store key stays with its owner.
  struct stat st {};
  ASSERT_EQ(::stat((root / "sandbox.env").c_str(), &st), 0);
  // No group or other permission bits may be set on the key file.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(r.out.find("MCP_QUORVEL_KEY="), std::string::npos);

  Session s(launcher);
  const auto platforms = s.call("list_platforms");
  ASSERT_EQ(platforms["status"], "ok") << platforms.dump();
  ASSERT_EQ(platforms["platforms"].size(), 1u) << platforms.dump();
  EXPECT_EQ(platforms["platforms"][0]["version"], "8.3.24.1467");
  // The platform's bin_dir must sit directly under the sandbox's platform directory.
  EXPECT_EQ(fs::path(platforms["platforms"][0]["bin_dir"].get<std::string>()).parent_path(), root / "platform");

  const auto infobases = s.call("list_infobases");
  ASSERT_EQ(infobases["status"], "ok") << infobases.dump();
  ASSERT_EQ(infobases["infobases"].size(), 1u) << infobases.dump();
  EXPECT_EQ(infobases["infobases"][0]["name"], "Demo");
  const std::string ib = infobases["infobases"][0]["file"];
  EXPECT_EQ(fs::path(ib), root / "infobases" / "demo");

  // A first real operation: a profile in the sandbox's own store, then a
  // backup of the sample infobase by the simulated platform.
  const auto profile = s.call("set_profile", {{"name", "demo"}, {"kind", "file"}, {"file", ib}});
  ASSERT_EQ(profile["status"], "ok") << profile.dump() << s.err();
  const auto backup = s.call("backup_infobase", {{"profile", "demo"}});
  ASSERT_EQ(backup["status"], "ok") << backup.dump();
  EXPECT_EQ(backup["success"], true) << backup.dump();
  const std::string dest = backup["dest"];
  EXPECT_TRUE(fs::is_regular_file(dest)) << backup.dump();
  // The backup must land inside the sandbox's stack directory.
  EXPECT_TRUE(dest.starts_with((root / "stack").string() + "/")) << dest;
}

// The target directory already holds a file, so the script must exit with 1 and leave that file as
// it was.
TEST(Sandbox, RefusesToClearADirectoryItDidNotMake) {
  ts::TempDir tmp;
  ts::write_text(tmp / "keep.txt", "mine");
  const auto r = ts::run_program({(ts::source_dir() / "scripts" / "sandbox.sh").string(), tmp.path().string()}, "",
                                 {{"QUORVEL_BIN", ts::quorvel_bin()}, {"QUORVEL_SIM", ts::sim_bin()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not empty"), std::string::npos) << r.err;
  EXPECT_EQ(ts::read_text(tmp / "keep.txt"), "mine");
}

}  // namespace
