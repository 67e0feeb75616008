// The designer tools and the functional test runner, end to end against the
// platform simulator on a real stack root.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/fernet.h"
#include "core/onec_cli.h"
#include "core/runtime.h"
#include "support/support.h"
#include "support/tools.h"

namespace fs = std::filesystem;
namespace onec = core::onec;
using nlohmann::ordered_json;
using namespace testing_support;

namespace {

// The password is easy to search for: it must show up in the simulator's call record and nowhere
// in results, the audit log or stack files.
constexpr const char* kCanary = "pw-CANARY-7f3a";

// Each test gets its own temporary directory with a stack root, a simulator call record and an
// infobase directory.
class Onec : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack = dir / "stack";
  fs::path calls = dir / "sim-calls.jsonl";
  fs::path ib = dir / "ib";

  // Installs two simulated builds, sets a fresh fernet key for the env secret backend and points
  // the simulator's record at calls. It then creates the infobase by running the simulated binary
  // directly, and stores profile "demo" with the canary password.
  void SetUp() override {
    install_sim_build(dir / "platforms", "8.3.24.1467");
    install_sim_build(dir / "platforms", "8.3.23.100");
    ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1);
    ::setenv("QUORVEL_SIM_RECORD", calls.c_str(), 1);
    config::Settings s;
    s.stack_root = stack.string();
    s.secret_backend = "env";
    s.platform_roots = {(dir / "platforms").string()};
    const auto& rt = core::init(s);
    const auto created = run_program({(dir / "platforms/8.3.24.1467/1cv8").string(), "CREATEINFOBASE",
                                      onec::file_conn_string(ib.string()), "/DisableStartupDialogs",
                                      "/DisableStartupMessages", "/Out", (dir / "create.log").string()});
    ASSERT_EQ(created.status, 0) << created.err;
    // The creation run is recorded too; removing the record lets sim_calls() count only the test's
    // own calls.
    fs::remove(calls);
    rt.secrets.set("demo", {{"kind", "file"}, {"file", ib.string()}, {"ib_user", "Admin"}, {"ib_password", kCanary}});
  }

  // The environment is process-wide, so every simulator switch a test may set is cleared here and
  // the time-out scale is put back to 1.0.
  void TearDown() override {
    for (const char* v : {"QUORVEL_SIM_RECORD", "QUORVEL_SIM_FAIL_ON", "QUORVEL_SIM_LOG_ENCODING",
                          "QUORVEL_SIM_OUTPUT", "QUORVEL_SIM_HANG", "QUORVEL_SIM_HANG_PIDFILE", "QUORVEL_SIM_EXECUTE_FAIL"})
      ::unsetenv(v);
    onec::set_timeout_scale(1.0);
  }

  std::vector<std::string> audit_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(stack / "logs/audit.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // ordered_json keeps member order, so the args comparisons below also check the order in which
  // the audit wrote them.
  ordered_json last_audit() const { return ordered_json::parse(audit_lines().back()); }
  // Counts lines in the simulator record, one per program run.
  std::size_t sim_calls() const {
    std::istringstream in(read_text(calls));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Every successful call must not be refused, must report status "ok", and must not carry the
  // canary in its text.
  ordered_json call_ok(const std::string& tool, const ordered_json& args) {
    auto c = call_tool(tool, args);
    EXPECT_FALSE(c.refused) << c.refusal;
    EXPECT_EQ(c.doc["status"], "ok") << c.result.text;
    EXPECT_EQ(c.result.text.find(kCanary), std::string::npos) << c.result.text;
    return c.doc;
  }
};

}  // namespace

// Each changing tool called without execute must be a dry run. It reports executed false, no
// returncode and a masked "/P***", and leaves an ok audit record with detail "dry-run".
TEST_F(Onec, ChangingToolsAreDryRunsByDefault) {
  write_text(dir / "ext.cfe", "body");
  write_text(dir / "old.dt", "dump");
  // The trailing underscore keeps the name apart from the fixture's calls member.
  const std::vector<std::pair<std::string, ordered_json>> calls_ = {
      {"load_extension", {{"profile", "demo"}, {"source", (dir / "ext.cfe").string()}, {"extension", "E"}}},
      {"update_db_config", {{"profile", "demo"}, {"server", true}, {"extension", "E"}}},
      {"delete_extension", {{"profile", "demo"}, {"extension", "E"}}},
      {"restore_infobase", {{"profile", "demo"}, {"source", (dir / "old.dt").string()}}},
      {"run_tests", {{"profile", "demo"}, {"vanessa_epf", "/no/such/va.epf"}}},
  };
  for (const auto& [tool, args] : calls_) {
    const auto doc = call_ok(tool, args);
    EXPECT_EQ(doc["executed"], false) << tool;
    EXPECT_EQ(doc["dry_run"], true) << tool;
    EXPECT_FALSE(doc.contains("returncode")) << tool;
    EXPECT_NE(doc["command"].get<std::string>().find("/P***"), std::string::npos) << tool;
    EXPECT_EQ(last_audit()["status"], "ok");
    EXPECT_EQ(last_audit()["detail"], "dry-run");
  }
  const auto update = call_ok("update_db_config", {{"profile", "demo"}, {"server", true}, {"extension", "E"}});
  EXPECT_NE(update["command"].get<std::string>().find("/UpdateDBCfg -Server -Extension E /Out"), std::string::npos);
  // Without an extension argument the result names the main configuration as "(main)".
  EXPECT_EQ(call_ok("update_db_config", {{"profile", "demo"}})["extension"], "(main)");

  // A dry-run clone reports every step as a dry run with a null success. Its restore command
  // carries no /N token, and the target directory is not created.
  const auto clone = call_ok("clone_infobase", {{"profile", "demo"}, {"target_dir", (dir / "copy").string()}});
  EXPECT_EQ(clone["executed"], false);
  EXPECT_TRUE(clone["success"].is_null());
  for (const char* step : {"dump", "create", "restore"}) EXPECT_EQ(clone["steps"][step]["dry_run"], true) << step;
  EXPECT_EQ(clone["steps"]["restore"]["command"].get<std::string>().find("/N"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "copy"));
  // The audit args add the defaulted execute false.
  EXPECT_EQ(last_audit()["args"], (ordered_json{{"profile", "demo"}, {"target_dir", (dir / "copy").string()}, {"execute", false}}));

  const auto backup = call_ok("backup_infobase", {{"profile", "demo"}, {"execute", false}});
  EXPECT_FALSE(backup.contains("artifact"));
  // No call was recorded, and the backups directory is missing or empty, so the dry runs started
  // nothing.
  EXPECT_EQ(sim_calls(), 0u);  // nothing was started
  EXPECT_FALSE(fs::exists(stack / "data/backups") && !fs::is_empty(stack / "data/backups"));
}

TEST_F(Onec, BackupRestoreCloneAndExtensionsEndToEnd) {
  // backup_infobase runs without an execute argument and returns its .dt path as both dest and
  // artifact.
  const auto backup = call_ok("backup_infobase", {{"profile", "demo"}});
  EXPECT_EQ(backup["success"], true) << backup;
  const std::string dt = backup["dest"];
  EXPECT_EQ(backup["artifact"], dt);
  EXPECT_EQ(fs::path(dt).parent_path(), stack / "data/backups");
  EXPECT_TRUE(fs::exists(dt));
  // The audit keeps the batch tokens, dump flag and destination.
  EXPECT_EQ(last_audit()["args"]["batch"], (ordered_json{"/DumpIB", dt}));

  write_text(dir / "ext.cfe", "extension body");
  EXPECT_EQ(call_ok("load_extension", {{"profile", "demo"}, {"source", (dir / "ext.cfe").string()},
                                       {"extension", "Ext1"}, {"execute", true}})["success"], true);
  write_text(dir / "ext2.cfe", "second");
  call_ok("load_extension", {{"profile", "demo"}, {"source", (dir / "ext2.cfe").string()}, {"extension", "Ext2"},
                             {"update_db", false}, {"execute", true}});
  auto list = call_ok("list_extensions", {{"profile", "demo"}});
  EXPECT_EQ(list["extensions"], (ordered_json{"Ext1", "Ext2"}));
  EXPECT_EQ(list["count"], 2);

  const auto dumped = call_ok("dump_extension", {{"profile", "demo"}, {"extension", "Ext1"}});
  // The dump_extension result has no platform member.
  EXPECT_FALSE(dumped.contains("platform"));
  EXPECT_TRUE(fs::exists(dumped["dest"].get<std::string>()));

  EXPECT_EQ(call_ok("delete_extension", {{"profile", "demo"}, {"extension", "Ext2"}, {"execute", true}})["success"], true);
  list = call_ok("list_extensions", {{"profile", "demo"}});
  EXPECT_EQ(list["extensions"], (ordered_json{"Ext1"}));

  // The backup taken before the extensions were loaded, restored over the infobase.
  EXPECT_EQ(call_ok("restore_infobase", {{"profile", "demo"}, {"source", dt}, {"execute", true}})["success"], true);
  list = call_ok("list_extensions", {{"profile", "demo"}});
  EXPECT_EQ(list["count"], 0);
  EXPECT_EQ(list["extensions"], ordered_json::array());

  const auto clone = call_ok("clone_infobase", {{"profile", "demo"}, {"target_dir", (dir / "copy").string()}, {"execute", true}});
  EXPECT_EQ(clone["success"], true) << clone;
  EXPECT_TRUE(fs::exists(dir / "copy/1Cv8.1CD"));

  // No password anywhere we write; it did reach the program.
  EXPECT_EQ(read_text(stack / "logs/audit.log").find(kCanary), std::string::npos);
  // Every regular file under the stack root is searched for the canary.
  for (const auto& e : fs::recursive_directory_iterator(stack)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_text(e.path()).find(kCanary), std::string::npos) << e.path();
  }
  // The call record lies outside the stack, and it shows the password reached the program as "/P"
  // plus the canary.
  EXPECT_NE(read_text(calls).find(std::string("/P") + kCanary), std::string::npos);
}

// The simulator is made to fail the dump, and the clone still runs create and restore. That makes
// three recorded calls, an overall false and an audit status of "error".
TEST_F(Onec, CloneWithAFailingDumpStillRunsTheOtherSteps) {
  ::setenv("QUORVEL_SIM_FAIL_ON", "/DumpIB", 1);
  const auto clone = call_ok("clone_infobase", {{"profile", "demo"}, {"target_dir", (dir / "copy").string()}, {"execute", true}});
  EXPECT_EQ(clone["success"], false);
  EXPECT_EQ(clone["steps"]["dump"]["success"], false);
  EXPECT_EQ(clone["steps"]["create"]["success"], true);
  EXPECT_EQ(clone["steps"]["restore"]["executed"], true);
  EXPECT_EQ(sim_calls(), 3u);
  EXPECT_EQ(last_audit()["status"], "error");
}

TEST_F(Onec, PlatformLogsAreReadInEachEncoding) {
  // The decoded log must be the same whichever encoding the simulator writes its log in.
  for (const char* enc : {"utf-8", "utf-8-bom", "cp1251", "utf-16"}) {
    ::setenv("QUORVEL_SIM_LOG_ENCODING", enc, 1);
    const auto doc = call_ok("check_config", {{"profile", "demo"}, {"checks", {"-ThinClient", "-Server"}}});
    EXPECT_EQ(doc["log"], "Проверка конфигурации:\n  -ThinClient: ошибок не обнаружено\n  -Server: ошибок не обнаружено\n"
                          "Проверка завершена. Ошибок не обнаружено.") << enc;
    EXPECT_EQ(doc["platform"], "8.3.24.1467");
  }
  ::unsetenv("QUORVEL_SIM_LOG_ENCODING");
  ::setenv("QUORVEL_SIM_OUTPUT", "stderr", 1);
  // With output sent to stderr, the returned log must still hold the default check name.
  EXPECT_NE(call_ok("check_config", {{"profile", "demo"}})["log"].get<std::string>().find("-ConfigLogIntegrity"),
            std::string::npos);
}

TEST_F(Onec, FailuresAndErrors) {
  // A failed run is an ordinary answer, audited as an error.
  const auto failed = call_ok("delete_extension", {{"profile", "demo"}, {"extension", "Nope"}, {"execute", true}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["returncode"], 1);
  EXPECT_NE(failed["log"].get<std::string>().find("Extension not found: Nope"), std::string::npos);
  EXPECT_EQ(last_audit()["status"], "error");
  // Taking the audit size here lets the error cases below prove they added no record.
  const auto audited = audit_lines().size();

  // An unknown profile and an unmatched platform version come back as status "error" documents,
  // not exceptions.
  const std::vector<std::pair<ordered_json, std::string>> errors = {
      {{{"profile", "nope"}}, "no such profile: 'nope'"},
      {{{"profile", "demo"}, {"platform_version", "9.9"}}, "no installed 1C platform found matching '9.9'"},
  };
  for (const auto& [args, message] : errors) {
    const auto c = call_tool("list_extensions", args);
    EXPECT_EQ(c.doc["status"], "error");
    EXPECT_EQ(c.doc["error"], message);
  }
  EXPECT_EQ(call_tool("load_extension", {{"profile", "demo"}, {"source", "/no/x.cfe"}, {"extension", "E"}}).doc["error"],
            "source not found: /no/x.cfe");
  EXPECT_EQ(call_tool("restore_infobase", {{"profile", "demo"}, {"source", "/no/x.dt"}}).doc["error"],
            "source .dt not found: /no/x.dt");
  core::get_runtime().secrets.set("srv", {{"kind", "server"}, {"srvr", "h"}, {"ref", "r"}});
  EXPECT_EQ(call_tool("clone_infobase", {{"profile", "srv"}, {"target_dir", "/tmp/x"}}).doc["error"],
            "clone_infobase currently supports file infobases only");
  EXPECT_EQ(audit_lines().size(), audited);  // none of these was audited

  // Older build pinned by prefix.
  EXPECT_EQ(call_ok("check_config", {{"profile", "demo"}, {"platform_version", "8.3.23"}, {"execute", false}})["platform"],
            "8.3.23.100");

  // A profile whose connection fields are incomplete fails the call itself.
  core::get_runtime().secrets.set("broken", {{"kind", "file"}});
  // An incomplete profile throws out of call_tool itself rather than returning an error document.
  try {
    call_tool("check_config", {{"profile", "broken"}});
    ADD_FAILURE();
  } catch (const onec::OneCError& e) {
    EXPECT_STREQ(e.what(), "profile kind=file requires a 'file' path");
  }
  try {
    // A missing binary throws before anything runs.
    onec::execute({(dir / "nowhere/1cv8").string(), "DESIGNER"}, std::nullopt, 10, true, std::nullopt);
    ADD_FAILURE();
  } catch (const onec::OneCError& e) {
    EXPECT_EQ(std::string(e.what()), "1C binary not found: " + (dir / "nowhere/1cv8").string());
  }
}

TEST_F(Onec, CyrillicProfileNamesGiveConfigFileNames) {
  // The Cyrillic name slugifies to nothing, so the backup's file name starts with "config-".
  core::get_runtime().secrets.set("Бухгалтерия", {{"kind", "file"}, {"file", ib.string()}});
  const auto doc = call_ok("backup_infobase", {{"profile", "Бухгалтерия"}, {"execute", false}});
  EXPECT_EQ(fs::path(doc["dest"].get<std::string>()).filename().string().rfind("config-", 0), 0u) << doc;
}

TEST_F(Onec, AHangingProgramIsKilledWithItsChildrenAtTheTimeOut) {
  ::setenv("QUORVEL_SIM_HANG", "1", 1);
  ::setenv("QUORVEL_SIM_HANG_PIDFILE", (dir / "grandchild.pid").c_str(), 1);
  // The error message still reports the unscaled 1800 s.
  onec::set_timeout_scale(0.0005);  // 1800 s become 0.9 s
  try {
    call_tool("check_config", {{"profile", "demo"}});
    ADD_FAILURE() << "no time-out";
  } catch (const onec::OneCError& e) {
    EXPECT_STREQ(e.what(), "command timed out after 1800s");
  }
  // The simulator writes its child's pid. kill with signal 0 only probes whether it exists, and
  // the loop polls up to 100 × 20 ms, 2 s in all.
  const pid_t grandchild = std::stoi(read_text(dir / "grandchild.pid"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(Onec, CancellationStopsTheRunAndProgressIsReported) {
  ::setenv("QUORVEL_SIM_HANG", "1", 1);
  mcp::CallContext ctx;
  std::atomic<int> ticks{0};
  ctx.progress_sink = [&](double, std::optional<double>, const std::string&) { ++ticks; };
  // The control holds the cancel token, a progress callback that counts into ticks, and 0.05.
  // Cancellation comes 300 ms later from another thread.
  onec::RunControl control{&ctx.cancel, [&](double) { ++ticks; }, 0.05};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel.cancel();
  });
  EXPECT_THROW(onec::execute({(dir / "platforms/8.3.24.1467/1cv8").string(), "DESIGNER"}, std::nullopt, 60, true,
                             std::nullopt, control),
               onec::OneCError);
  canceller.join();
  // At least two progress callbacks must have run before the cancel stopped the run.
  EXPECT_GE(ticks.load(), 2);
}

TEST_F(Onec, RunTests) {
  // The parameters contain a space, so the dry-run command shows them as one quoted /C token.
  const auto dry = call_ok("run_tests", {{"profile", "demo"}, {"vanessa_epf", "/no/va.epf"},
                                         {"vanessa_params", "StartFeaturePath=/f x;ЗакрытьTestClient"}});
  EXPECT_EQ(dry["runner"], "vanessa");
  EXPECT_NE(dry["command"].get<std::string>().find(
                "/Execute /no/va.epf \"/CStartFeaturePath=/f x;ЗакрытьTestClient\" /Out "),
            std::string::npos);
  // A directory given as the .epf is refused with a "not found" error.
  EXPECT_EQ(call_tool("run_tests", {{"profile", "demo"}, {"vanessa_epf", dir.path().string()}, {"execute", true}}).doc["error"],
            "vanessa_epf not found: " + dir.path().string());
  write_text(dir / "va.epf", "processor");
  auto run = call_ok("run_tests", {{"profile", "demo"}, {"vanessa_epf", (dir / "va.epf").string()},
                                   {"vanessa_params", "a b"}, {"execute", true}});
  EXPECT_EQ(run["success"], true);
  EXPECT_NE(run["log"].get<std::string>().find("Параметры: a b"), std::string::npos);
  // The audit args leave out vanessa_params.
  EXPECT_EQ(last_audit()["args"], (ordered_json{{"profile", "demo"}, {"vanessa_epf", (dir / "va.epf").string()}, {"execute", true}}));
  ::setenv("QUORVEL_SIM_EXECUTE_FAIL", "1", 1);
  // With the simulator told to fail the run, the result is an ordinary answer with success false,
  // audited as "error".
  run = call_ok("run_tests", {{"profile", "demo"}, {"vanessa_epf", (dir / "va.epf").string()}, {"execute", true}});
  EXPECT_EQ(run["success"], false);
  EXPECT_EQ(last_audit()["status"], "error");
}
