// run_shell driven as the server drives it: looked up in the catalogue, its
// arguments validated, its handler called on a real stack root.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/settings.h"
#include "core/runtime.h"
#include "support/support.h"
#include "tools/catalogue.h"

using namespace testing_support;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RunShell : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root;

  void start(bool enabled = true, std::vector<std::string> allowlist = {}) {
    config::Settings s;
    s.stack_root = (dir / "stack").string();
    s.secret_backend = "env";
    s.shell_enabled = enabled;
    s.shell_allowlist = std::move(allowlist);
    root = core::init(s).layout.root;
  }

  json call(const json& arguments, mcp::CallContext* context = nullptr) {
    for (const auto& tool : tools::all_tools()) {
      if (tool.name != "run_shell") continue;
      const auto v = mcp::validate_arguments(tool, arguments);
      if (!v.args) throw std::runtime_error(v.error);
      mcp::CallContext own;
      const auto result = tool.handler(*v.args, context ? *context : own);
      EXPECT_EQ(json::parse(result.structured.dump()), result.structured);
      return result.structured;
    }
    throw std::runtime_error("run_shell is not registered");
  }

  std::vector<json> audit() {
    std::vector<json> out;
    std::ifstream in(root / "logs/audit.log");
    for (std::string line; std::getline(in, line);) {
      auto rec = json::parse(line);
      rec.erase("ts");
      out.push_back(rec);
    }
    return out;
  }
};

bool gone(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

}  // namespace

TEST_F(RunShell, DryRunByDefaultRunsNothingAndIsAudited) {
  start();
  const auto doc = call({{"command", "touch made"}});
  EXPECT_EQ(doc, json({{"status", "ok"},
                       {"dry_run", true},
                       {"command", "touch made"},
                       {"cwd", root.string()},
                       {"program", "touch"},
                       {"allowlisted", true}}));
  EXPECT_FALSE(fs::exists(root / "made"));
  const std::vector<json> want = {
      {{"tool", "run_shell"}, {"status", "ok"}, {"args", {{"command", "touch made"}, {"cwd", root.string()}}},
       {"detail", "dry-run"}}};
  EXPECT_EQ(audit(), want);
}

TEST_F(RunShell, DisabledAnswersTheSameAndAuditsNothing) {
  start(false);
  for (const json& args : {json{{"command", "echo hi"}}, json{{"command", "echo hi"}, {"execute", true}},
                           json{{"command", "echo hi"}, {"execute", true}, {"force", true}}}) {
    EXPECT_EQ(call(args), json({{"status", "error"},
                                {"error", "run_shell is disabled (shell_enabled: false in quorvel.yaml)"}}));
  }
  EXPECT_TRUE(audit().empty());
}

TEST_F(RunShell, AllowlistRefusesUnlessForced) {
  start(true, {"ls", "git"});
  const std::string refusal = "program 'rm' is not in shell_allowlist (['git', 'ls']); pass force=true to run it anyway";
  EXPECT_EQ(call({{"command", "rm -rf x"}}), json({{"status", "error"}, {"error", refusal}}));
  // A second command behind an allowed one is refused just the same.
  const auto sneaky = call({{"command", "git --version; touch pwned"}, {"execute", true}});
  EXPECT_EQ(sneaky["error"],
            "program 'touch' is not in shell_allowlist (['git', 'ls']); pass force=true to run it anyway");
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_TRUE(audit().empty());

  const auto dry = call({{"command", "ls -d . && ls ."}});
  EXPECT_EQ(dry["program"], "ls");
  EXPECT_EQ(dry["allowlisted"], true);
  const auto dry_forced = call({{"command", "touch pwned"}, {"force", true}});
  EXPECT_EQ(dry_forced["allowlisted"], false);
  EXPECT_FALSE(fs::exists(root / "pwned"));

  const auto forced = call({{"command", "touch pwned"}, {"execute", true}, {"force", true}});
  EXPECT_EQ(forced["forced"], true);
  EXPECT_EQ(forced["success"], true);
  EXPECT_TRUE(fs::exists(root / "pwned"));
  const auto allowed = call({{"command", "ls pwned"}, {"execute", true}, {"force", true}});
  EXPECT_EQ(allowed["forced"], false);
}

TEST_F(RunShell, EmptyAllowlistNeverReportsForced) {
  start();
  const auto doc = call({{"command", "true"}, {"execute", true}, {"force", true}});
  EXPECT_EQ(doc["forced"], false);
}

TEST_F(RunShell, ExecutedRunReportsExitCodeAndCombinedOutput) {
  start();
  fs::create_directories(dir / "work");
  const auto doc = call({{"command", "pwd; printf 'out\\r\\n'; echo err >&2; exit 3"},
                         {"cwd", (dir / "work").string()},
                         {"execute", true}});
  EXPECT_EQ(doc, json({{"status", "ok"},
                       {"command", "pwd; printf 'out\\r\\n'; echo err >&2; exit 3"},
                       {"cwd", (dir / "work").string()},
                       {"forced", false},
                       {"returncode", 3},
                       {"success", false},
                       {"output", (dir / "work").string() + "\nout\nerr"}}));
  const auto rec = audit().at(0);
  EXPECT_EQ(rec["status"], "error");
  EXPECT_EQ(rec["detail"], "rc=3");
  EXPECT_EQ(rec["args"], json({{"command", doc["command"]}, {"cwd", (dir / "work").string()}}));

  const auto fine = call({{"command", "echo fine"}, {"cwd", ""}, {"execute", true}});
  EXPECT_EQ(fine["cwd"], root.string());
  EXPECT_EQ(audit().at(1)["status"], "ok");
  EXPECT_EQ(audit().at(1)["detail"], "rc=0");
}

TEST_F(RunShell, LongOutputKeepsTheLast6000Characters) {
  start();
  std::string all;
  for (int i = 1; i <= 3000; ++i) all += std::to_string(i) + "\n";
  all.pop_back();
  const auto doc = call({{"command", "seq 1 3000"}, {"execute", true}});
  EXPECT_EQ(doc["output"], all.substr(all.size() - 6000));
}

TEST_F(RunShell, TimeOutAnswersAnErrorAndAuditsOnlyTheCommand) {
  start();
  const auto began = Clock::now();
  const auto doc = call({{"command", "sleep 20"}, {"timeout", 0}, {"execute", true}});
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_EQ(doc, json({{"status", "error"}, {"error", "command timed out after 0s"}, {"command", "sleep 20"}}));
  const std::vector<json> want = {
      {{"tool", "run_shell"}, {"status", "error"}, {"args", {{"command", "sleep 20"}}}, {"detail", "timeout 0s"}}};
  EXPECT_EQ(audit(), want);
}

TEST_F(RunShell, CancellationKillsEverythingTheShellStarted) {
  start();
  const auto pidfile = dir / "bg.pid";
  mcp::CallContext ctx;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !(fs::exists(pidfile) && fs::file_size(pidfile) > 0); ++i)
      std::this_thread::sleep_for(10ms);
    ctx.cancel.cancel();
  });
  const auto began = Clock::now();
  const auto doc = call({{"command", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait"}, {"execute", true}}, &ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["error"], "command cancelled");
  const long bg = std::stol(read_text(pidfile));
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i, std::this_thread::sleep_for(10ms)) ended = gone(bg);
  EXPECT_TRUE(ended) << bg;
}

TEST_F(RunShell, MissingWorkingDirectoryFailsTheCall) {
  start();
  EXPECT_THROW(call({{"command", "true"}, {"cwd", (dir / "absent").string()}, {"execute", true}}), std::exception);
  EXPECT_TRUE(audit().empty());
}
