// The six server_* tools through the tool layer, against the ibcmd
// personality of the platform simulator on a real stack root.
#include <gtest/gtest.h>

#include <regex>

#include "core/fernet.h"
#include "core/onec_cli.h"
#include "core/runtime.h"
#include "support/support.h"
#include "support/tools.h"
#include "util/yaml.h"

namespace fs = std::filesystem;
namespace onec = core::onec;
using nlohmann::ordered_json;
using namespace testing_support;

namespace {

// Both passwords are searched for in every tool reply and in every file under the stack root, so
// each must appear nowhere else. The blank in this one lets the end-to-end test check that it
// reaches the program as a single argv element rather than split in two.
constexpr const char* kDbPass = "db CANARY 91c";  // a blank inside on purpose
constexpr const char* kIbPass = "ib-CANARY-44d";

// Each test gets a fresh temp dir with a simulated platform build, a runtime rooted at stack, and
// a server infobase already created through the simulator. It also gets two profiles: "Erp Prod",
// a server profile with DB and infobase credentials, and "filebase", a file-kind profile.
class ServerTools : public ::testing::Test {
 protected:
  TempDir dir;
  // These paths are initialised from dir, and members are initialised in declaration order. dir
  // must therefore stay declared first.
  fs::path stack = dir / "stack";
  // The simulator appends one JSON array of argv strings per invocation here, because
  // QUORVEL_SIM_RECORD points at this file.
  fs::path calls = dir / "sim-calls.jsonl";
  // This is the simulator's persistent database state. The clone test later finds the new database
  // as state/dbms/pg.local/erp_copy.json.
  fs::path state = dir / "sim-state";
  // The build lives under the directory passed as platform_roots, so tool calls resolve their
  // program from here.
  fs::path bin = dir / "platforms/8.3.24.1467";

  void SetUp() override {
    install_sim_build(dir / "platforms", "8.3.24.1467");
    ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1);
    ::setenv("QUORVEL_SIM_RECORD", calls.c_str(), 1);
    ::setenv("QUORVEL_SIM_STATE", state.c_str(), 1);
    // The key and the simulator variables above are set before the runtime is built. setenv is
    // process-wide, which is why TearDown clears the simulator ones.
    config::Settings s;
    s.stack_root = stack.string();
    s.secret_backend = "env";
    s.platform_roots = {(dir / "platforms").string()};
    // init returns the runtime reference used below. Later tests reach the same runtime through
    // core::get_runtime().
    const auto& rt = core::init(s);
    // The infobase is created by running the simulated program directly, not through a tool, so
    // dump, restore and clone have a database to act on.
    const auto created = run_program({(bin / "ibcmd").string(), "infobase", "create", "--dbms=postgresql",
                                      "--database-server=pg.local", "--db-user=postgres",
                                      std::string("--database-password=") + kDbPass, "--database-name=erp",
                                      "--create-database"});
    // A failed creation aborts the test, so no later check runs against a missing database.
    ASSERT_EQ(created.status, 0) << created.err;
    // The creation above was recorded too. Removing the record makes sim_calls() start empty,
    // which the dry-run and refusal tests assert.
    fs::remove(calls);
    // The fields show up in commands in different ways. ref becomes --name=erp_ib and ib_user
    // becomes --user=Admin. db_user is sent as --database-user by dump but as --db-user by restore
    // and create.
    rt.secrets.set("Erp Prod", {{"kind", "server"},     {"srvr", "app01"},        {"ref", "erp_ib"},
                                {"dbms", "PostgreSQL"}, {"db_host", "pg.local"},  {"db_name", "erp"},
                                {"db_user", "postgres"}, {"db_password", kDbPass}, {"ib_user", "Admin"},
                                {"ib_password", kIbPass}});
    // This profile only exists to check that a non-server kind is refused.
    rt.secrets.set("filebase", {{"kind", "file"}, {"file", (dir / "ib").string()}});
  }

  // Tests set these variables to make the simulator fail, hang or re-encode its log. Without
  // clearing them they would leak into every later test in the process.
  void TearDown() override {
    for (const char* v : {"QUORVEL_SIM_RECORD", "QUORVEL_SIM_STATE", "QUORVEL_SIM_FAIL_ON", "QUORVEL_SIM_HANG",
                          "QUORVEL_SIM_LOG_ENCODING"})
      ::unsetenv(v);
    // The timeout test scales timeouts down to a fraction of a second. Later executing calls would
    // time out if the scale stayed there.
    onec::set_timeout_scale(1.0);
  }

  // The audit log holds one JSON object per line. A missing log yields no records instead of
  // throwing, and the refusal and timeout tests rely on that.
  std::vector<ordered_json> audit() const {
    std::vector<ordered_json> out;
    std::error_code ec;
    if (!fs::exists(stack / "logs/audit.log", ec)) return out;
    std::istringstream in(read_text(stack / "logs/audit.log"));
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  // Each recorded line must be a JSON array of strings, since it converts straight into
  // vector<string>. A missing file means the simulator never ran.
  std::vector<std::vector<std::string>> sim_calls() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    if (!fs::exists(calls, ec)) return out;
    std::istringstream in(read_text(calls));
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  // The helper adds profile "Erp Prod" unless the caller gave one, or passed with_profile=false
  // for tools that take no profile. It checks that the call was not refused, that status is ok,
  // and that neither password appears in the reply text, where commands show them masked as ***.
  ordered_json call_ok(const std::string& tool, ordered_json args, bool with_profile = true) {
    if (with_profile && !args.contains("profile")) args["profile"] = "Erp Prod";
    auto c = call_tool(tool, args);
    EXPECT_FALSE(c.refused) << c.refusal;
    EXPECT_EQ(c.doc["status"], "ok") << c.result.text;
    for (const char* secret : {kDbPass, kIbPass}) EXPECT_EQ(c.result.text.find(secret), std::string::npos) << c.result.text;
    return c.doc;
  }
  // If the reply has no error field, the helper returns an empty string, so the comparison fails
  // instead of throwing.
  std::string call_error(const std::string& tool, const ordered_json& args) {
    auto c = call_tool(tool, args);
    EXPECT_EQ(c.doc["status"], "error") << c.result.text;
    return c.doc.value("error", "");
  }
  // The command's tokens; a token in double quotes is one token.
  static std::vector<std::string> tokens(const std::string& command) {
    std::vector<std::string> out;
    std::regex re(R"("[^"]*"|\S+)");
    for (auto it = std::sregex_iterator(command.begin(), command.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back(it->str());
    return out;
  }
  static bool has(const std::vector<std::string>& t, const std::string& token) {
    return std::find(t.begin(), t.end(), token) != t.end();
  }
  // rfind(prefix, 0) == 0 is a starts-with test. For example, prefix --name= does not count
  // --name-prefix=fx_.
  static std::size_t count_prefix(const std::vector<std::string>& t, const std::string& prefix) {
    return std::count_if(t.begin(), t.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  // Ends with --out and a fresh log of this step under logs.
  void expect_out_last(const std::vector<std::string>& t, const std::string& op) const {
    // ASSERT in a void helper returns only from the helper. The indexing below is still skipped
    // when there are fewer than two tokens.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "--out");
    EXPECT_TRUE(std::regex_match(t.back(), std::regex(std::regex_replace((stack / "logs").string(), std::regex(R"([.+])"),
                                                                         R"(\$&)") +
                                                      "/" + op + R"(-\d{8}-\d{6}\.log)")))
        << t.back();
  }
};

}  // namespace

// Without execute, every tool only builds and reports its command, with passwords masked. Nothing
// runs and nothing is created, but each call is still audited as a dry run.
TEST_F(ServerTools, EveryToolIsADryRunByDefaultWithItsOwnFlags) {
  const std::string ibcmd = (bin / "ibcmd").string();
  // The data dir comes from the profile name, with "Erp Prod" becoming erp-prod under data/ibcmd.
  const std::string data = (stack / "data/ibcmd/erp-prod").string();
  const std::vector<std::string> dbms = {"--dbms=postgresql", "--database-server=pg.local",
                                         "--database-password=***", "--database-name=erp"};

  // backup: --database-user, never --name/--user/--password.
  auto doc = call_ok("server_backup_infobase", {});
  auto t = tokens(doc["command"]);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 3), (std::vector<std::string>{ibcmd, "infobase", "dump"}));
  for (const auto& f : dbms) EXPECT_TRUE(has(t, f)) << f;
  EXPECT_TRUE(has(t, "--database-user=postgres"));
  EXPECT_TRUE(has(t, "--data=" + data));
  // Backup must identify the database user only through --database-user. None of the infobase-side
  // flags may appear.
  EXPECT_EQ(count_prefix(t, "--db-user=") + count_prefix(t, "--name=") + count_prefix(t, "--user=") +
                count_prefix(t, "--password="),
            0u);
  EXPECT_TRUE(std::regex_match(doc["dest"].get<std::string>(),
                               std::regex(".*/data/backups/erp-prod-\\d{8}-\\d{6}\\.dt")));
  // Every command ends with dest, --out and the log path, so dest sits third from the end.
  EXPECT_EQ(t[t.size() - 3], doc["dest"]);
  expect_out_last(t, "server_backup");
  EXPECT_EQ(doc["dry_run"], true);
  // Exactly six keys are present: status, profile, dest, executed, command and dry_run.
  EXPECT_EQ(doc.size(), 6u) << doc;  // status, profile, dest, executed, command, dry_run

  // restore, plain and with create_database.
  doc = call_ok("server_restore_infobase", {{"source", "/no/such.dt"}});
  t = tokens(doc["command"]);
  EXPECT_EQ(t[2], "restore");
  EXPECT_EQ(t[t.size() - 3], "/no/such.dt");
  for (const char* f : {"--db-user=postgres", "--name=erp_ib", "--user=Admin", "--password=***"})
    EXPECT_TRUE(has(t, f)) << f;
  // Restore uses --db-user, the reverse of backup's flag choice.
  EXPECT_EQ(count_prefix(t, "--database-user="), 0u);
  expect_out_last(t, "server_restore");
  EXPECT_EQ(doc["create_database"], false);
  // With create_database the subcommand switches to create. The .dt is then passed as --restore=
  // just before --out instead of as a bare argument.
  doc = call_ok("server_restore_infobase", {{"source", "/no/such.dt"}, {"create_database", true}});
  t = tokens(doc["command"]);
  EXPECT_EQ(t[2], "create");
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end() - 2),
            (std::vector<std::string>{"--create-database", "--restore=/no/such.dt"}));
  EXPECT_FALSE(has(t, "/no/such.dt"));

  // clone: the dump like a backup, the create against the new database.
  doc = call_ok("server_clone_infobase", {{"target_db_name", "erp_copy"}});
  // success is null, not false, because no step ran.
  EXPECT_EQ(doc["executed"], false);
  EXPECT_TRUE(doc["success"].is_null());
  const auto dump = tokens(doc["steps"]["dump"]["command"]);
  const auto create = tokens(doc["steps"]["create"]["command"]);
  EXPECT_TRUE(has(dump, "--database-user=postgres") && has(dump, "--database-name=erp") && has(dump, "--data=" + data));
  EXPECT_EQ(count_prefix(dump, "--name=") + count_prefix(dump, "--user="), 0u);
  EXPECT_TRUE(has(create, "--database-name=erp_copy") && has(create, "--database-server=pg.local") &&
              has(create, "--db-user=postgres") && has(create, "--data=" + data + "-clone") &&
              has(create, "--name=erp_ib"));
  // The create step restores from the dump step's destination, which is third from the end of the
  // dump command. This ties the two steps to the same file.
  EXPECT_TRUE(has(create, "--restore=" + dump[dump.size() - 3]));
  expect_out_last(dump, "server_clone_dump");
  expect_out_last(create, "server_clone_create");
  doc = call_ok("server_clone_infobase", {{"target_db_name", "erp_copy"}, {"target_data_dir", "/srv/d2"}});
  EXPECT_TRUE(has(tokens(doc["steps"]["create"]["command"]), "--data=/srv/d2"));

  // load_extension: two --name tokens, infobase first; prefix and purpose before --out.
  doc = call_ok("server_load_extension", {{"source_cfe", "/no/such.cfe"}, {"extension", "Fix"}, {"name_prefix", "fx_"},
                                          {"purpose", "patch"}});
  t = tokens(doc["steps"]["create"]["command"]);
  EXPECT_EQ(std::vector<std::string>(t.begin() + 1, t.begin() + 5),
            (std::vector<std::string>{"infobase", "config", "extension", "create"}));
  EXPECT_EQ(std::vector<std::string>(t.end() - 6, t.end() - 2),
            (std::vector<std::string>{"--name=Fix", "--name-prefix=fx_", "--purpose", "patch"}));
  // There are two --name= tokens: the infobase ref and the extension name. The infobase one must
  // come first.
  EXPECT_EQ(count_prefix(t, "--name="), 2u);
  EXPECT_LT(std::find(t.begin(), t.end(), "--name=erp_ib"), std::find(t.begin(), t.end(), "--name=Fix"));
  t = tokens(doc["steps"]["load"]["command"]);
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end() - 2),
            (std::vector<std::string>{"--extension=Fix", "/no/such.cfe"}));
  t = tokens(doc["steps"]["apply"]["command"]);
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end() - 2), (std::vector<std::string>{"--extension=Fix", "--force"}));
  expect_out_last(t, "server_ext_apply");
  // Without name_prefix and purpose, --name=Fix sits directly before --out, and neither optional
  // flag appears.
  doc = call_ok("server_load_extension", {{"source_cfe", "/x.cfe"}, {"extension", "Fix"}});
  t = tokens(doc["steps"]["create"]["command"]);
  EXPECT_EQ(t[t.size() - 3], "--name=Fix");
  EXPECT_EQ(count_prefix(t, "--name-prefix=") + count_prefix(t, "--purpose"), 0u);

  // update_db_config: --force right after the DBMS flags.
  doc = call_ok("server_update_db_config", {});
  // With no extension argument, the main configuration is updated and reported as "(main)".
  EXPECT_EQ(doc["extension"], "(main)");
  t = tokens(doc["command"]);
  EXPECT_EQ(t[t.size() - 3], "--force");
  EXPECT_EQ(t[t.size() - 4], "--password=***");
  EXPECT_EQ(call_ok("server_update_db_config", {{"extension", "Fix"}})["extension"], "Fix");
  // The audit keeps the caller's arguments in order, with profile added by call_ok, plus the
  // defaulted execute=false.
  EXPECT_EQ(audit().back()["args"], (ordered_json{{"profile", "Erp Prod"}, {"extension", "Fix"}, {"execute", false}}));

  // config export: slug made safe, no format flag.
  doc = call_ok("server_config_export", {{"slug", "My Config"}});
  EXPECT_EQ(doc["slug"], "my-config");
  EXPECT_EQ(doc["config_dir"], (stack / "data/configs/my-config").string());
  t = tokens(doc["command"]);
  EXPECT_EQ(t[t.size() - 3], doc["config_dir"]);
  EXPECT_FALSE(doc.contains("registered"));

  // Nothing ran, nothing was made; every call audited as a dry run.
  EXPECT_TRUE(sim_calls().empty());
  EXPECT_FALSE(fs::exists(stack / "data/ibcmd"));
  EXPECT_FALSE(fs::exists(stack / "data/configs/my-config"));
  EXPECT_FALSE(fs::exists(stack / "etc/onec.configs.yaml"));
  // is_empty would throw if data/backups were absent, so the directory exists even after dry runs,
  // yet it holds no file.
  EXPECT_TRUE(fs::is_empty(stack / "data/backups"));
  const auto records = audit();
  // There are ten records: one backup, two restores, two clones, two extension loads, two updates
  // and one export.
  EXPECT_EQ(records.size(), 10u);
  for (const auto& r : records) {
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["detail"], "dry-run");
  }
}

// Refusals are checked in order: unknown profile, wrong kind, platform, DBMS, db_host, then input
// files when executing. None of them writes an audit record or starts the program.
TEST_F(ServerTools, RefusalsComeBeforeAnythingRunsAndAreNotAudited) {
  EXPECT_EQ(call_error("server_backup_infobase", {{"profile", "nope"}}), "no such profile: 'nope'");
  // The kind is tested before any platform lookup.
  EXPECT_EQ(call_error("server_backup_infobase", {{"profile", "filebase"}, {"platform_version", "9.9"}}),
            "profile 'filebase' is not a server profile (kind != server)");
  EXPECT_EQ(call_error("server_backup_infobase", {{"profile", "Erp Prod"}, {"platform_version", "9.9"}}),
            "no installed 1C platform found matching '9.9'");
  const auto& rt = core::get_runtime();
  // The dbms value is neither postgresql nor mssql, so it is refused even though the profile is a
  // server profile.
  rt.secrets.set("mysql", {{"kind", "server"}, {"dbms", "mysql"}, {"db_host", "h"}});
  EXPECT_EQ(call_error("server_clone_infobase", {{"profile", "mysql"}, {"target_db_name", "x"}}),
            "profile 'dbms' must be postgresql or mssql for ibcmd operations");
  rt.secrets.set("nohost", {{"kind", "server"}, {"dbms", "mssql"}, {"db_user", "sa"}, {"db_name", "d"}});
  EXPECT_EQ(call_error("server_update_db_config", {{"profile", "nohost"}, {"execute", true}}),
            "profile is missing 'db_host' (required for ibcmd)");
  // Missing inputs are checked only when executing.
  EXPECT_EQ(call_error("server_restore_infobase", {{"profile", "Erp Prod"}, {"source", "/no/such.dt"}, {"execute", true}}),
            "source .dt not found: /no/such.dt");
  EXPECT_EQ(call_error("server_load_extension",
                       {{"profile", "Erp Prod"}, {"source_cfe", "/no/x.cfe"}, {"extension", "E"}, {"execute", true}}),
            "source .cfe not found: /no/x.cfe");
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(sim_calls().empty());
}

TEST_F(ServerTools, BackupRestoreCloneExtensionAndExportEndToEnd) {
  // Executing the backup produces the .dt at dest, reported as artifact, and creates the profile's
  // data dir.
  auto backup = call_ok("server_backup_infobase", {{"execute", true}});
  EXPECT_EQ(backup["success"], true) << backup;
  EXPECT_EQ(backup["artifact"], backup["dest"]);
  EXPECT_TRUE(fs::is_regular_file(backup["dest"].get<std::string>()));
  EXPECT_TRUE(fs::is_directory(stack / "data/ibcmd/erp-prod"));
  // Executed calls are audited without a detail field. Only dry runs carry "dry-run".
  EXPECT_EQ(audit().back()["args"], (ordered_json{{"profile", "Erp Prod"}, {"execute", true}}));
  EXPECT_FALSE(audit().back().contains("detail"));
  // The real passwords reached the program, blanks and all, as one argument each.
  const auto argv = sim_calls().back();
  EXPECT_TRUE(has(argv, std::string("--database-password=") + kDbPass));

  // A real .cfe file is needed because executing checks that the source exists.
  write_text(dir / "fix.cfe", "extension body");
  auto ext = call_ok("server_load_extension",
                     {{"source_cfe", (dir / "fix.cfe").string()}, {"extension", "Fix"}, {"purpose", "patch"}, {"execute", true}});
  EXPECT_EQ(ext["success"], true) << ext;
  for (const char* step : {"create", "load", "apply"}) EXPECT_EQ(ext["steps"][step]["success"], true) << step;
  // The last recorded call is the apply step, which authenticates with the real infobase password.
  EXPECT_TRUE(has(sim_calls().back(), std::string("--password=") + kIbPass));

  EXPECT_EQ(call_ok("server_update_db_config", {{"execute", true}})["success"], true);

  // Restoring the early dump drops the extension again; clone copies the database.
  auto restore = call_ok("server_restore_infobase", {{"source", backup["dest"]}, {"execute", true}});
  EXPECT_EQ(restore["success"], true) << restore;
  EXPECT_EQ(restore["artifact"], backup["dest"]);
  auto clone = call_ok("server_clone_infobase", {{"target_db_name", "erp_copy"}, {"execute", true}});
  EXPECT_EQ(clone["success"], true) << clone;
  // The create step's artifact is the target database name. The simulator's state file shows that
  // the database was made.
  EXPECT_EQ(clone["steps"]["create"]["artifact"], "erp_copy");
  EXPECT_TRUE(fs::is_directory(stack / "data/ibcmd/erp-prod-clone"));
  EXPECT_TRUE(fs::is_regular_file(state / "dbms/pg.local/erp_copy.json"));
  // A second clone into the same name is refused by the DBMS side: an answer, not an error.
  clone = call_ok("server_clone_infobase", {{"target_db_name", "erp_copy"}, {"execute", true}});
  EXPECT_EQ(clone["success"], false);
  EXPECT_EQ(clone["steps"]["dump"]["success"], true);
  EXPECT_NE(clone["steps"]["create"]["log"].get<std::string>().find("already exists"), std::string::npos);
  EXPECT_EQ(audit().back()["status"], "error");

  // Export, registration, and a second export updating it.
  auto exported = call_ok("server_config_export", {{"slug", "My Config"}, {"execute", true}});
  EXPECT_EQ(exported["success"], true) << exported;
  EXPECT_TRUE(fs::is_regular_file(stack / "data/configs/my-config/Configuration.xml"));
  EXPECT_EQ(exported["registered"], (ordered_json{{"action", "added"}, {"config_file", (stack / "etc/onec.configs.yaml").string()}}));
  EXPECT_EQ(call_ok("server_config_export", {{"slug", "My Config"}, {"execute", true}})["registered"]["action"], "updated");
  // The audit records the made-safe slug, not the caller's "My Config".
  EXPECT_EQ(audit().back()["args"], (ordered_json{{"profile", "Erp Prod"}, {"slug", "my-config"}, {"execute", true}}));
  // This tool takes no profile and lists what the registry file now holds.
  auto listed = call_ok("list_config_sources", ordered_json::object(), false);
  EXPECT_EQ(listed["configs"], (ordered_json::array({{{"name", "my-config"},
                                                       {"path", (stack / "data/configs/my-config").string()},
                                                       {"exists", true}}})));
  // register=false leaves the file as it was.
  const std::string before = read_text(stack / "etc/onec.configs.yaml");
  exported = call_ok("server_config_export", {{"slug", "other"}, {"register", false}, {"execute", true}});
  EXPECT_EQ(exported["success"], true);
  EXPECT_FALSE(exported.contains("registered"));
  EXPECT_EQ(read_text(stack / "etc/onec.configs.yaml"), before);

  // No secret in anything written under the stack root.
  for (const auto& e : fs::recursive_directory_iterator(stack)) {
    if (!e.is_regular_file() || e.path().filename() == "secrets.enc") continue;
    const std::string text = read_text(e.path());
    for (const char* secret : {kDbPass, kIbPass}) EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }
}

TEST_F(ServerTools, FailedStepsDoNotStopTheFollowingOnes) {
  ::setenv("QUORVEL_SIM_FAIL_ON", "dump", 1);
  const auto clone = call_ok("server_clone_infobase", {{"target_db_name", "erp_copy"}, {"execute", true}});
  EXPECT_EQ(clone["success"], false);
  EXPECT_EQ(clone["steps"]["dump"]["success"], false);
  EXPECT_EQ(clone["steps"]["dump"]["returncode"], 1);
  EXPECT_EQ(clone["steps"]["create"]["executed"], true);
  EXPECT_EQ(sim_calls().size(), 2u);
  EXPECT_EQ(audit().back()["status"], "error");
  EXPECT_FALSE(audit().back().contains("detail"));

  ::setenv("QUORVEL_SIM_FAIL_ON", "config extension create", 1);
  write_text(dir / "fix.cfe", "body");
  const auto ext =
      call_ok("server_load_extension", {{"source_cfe", (dir / "fix.cfe").string()}, {"extension", "Fix"}, {"execute", true}});
  EXPECT_EQ(ext["success"], false);
  EXPECT_EQ(ext["steps"]["create"]["success"], false);
  EXPECT_EQ(ext["steps"]["load"]["executed"], true);
  EXPECT_EQ(ext["steps"]["apply"]["executed"], true);
  EXPECT_EQ(sim_calls().size(), 5u);

  // A failed export is answered, not registered.
  ::setenv("QUORVEL_SIM_FAIL_ON", "config export", 1);
  ::setenv("QUORVEL_SIM_LOG_ENCODING", "cp1251", 1);
  const auto exported = call_ok("server_config_export", {{"execute", true}});
  EXPECT_EQ(exported["success"], false);
  EXPECT_EQ(exported["log"], "Operation config export failed (simulated)");
  EXPECT_FALSE(exported.contains("registered"));
  // A failed export never creates the registry file.
  EXPECT_FALSE(fs::exists(stack / "etc/onec.configs.yaml"));
  EXPECT_EQ(audit().back()["status"], "error");
}

TEST_F(ServerTools, ATimedOutRunLeavesTheToolWithoutAuditRecord) {
  ::setenv("QUORVEL_SIM_HANG", "1", 1);
  // Timeouts are multiplied by the scale, but the error message still reports the unscaled limit.
  onec::set_timeout_scale(0.0001);  // 3600 s become 0.36 s
  try {
    // A timeout propagates as OneCError out of call_tool rather than coming back as an error
    // reply, and no audit record is written.
    call_tool("server_backup_infobase", {{"profile", "Erp Prod"}, {"execute", true}});
    ADD_FAILURE() << "no error";
  } catch (const onec::OneCError& e) {
    EXPECT_EQ(std::string(e.what()), "ibcmd timed out after 3600s");
  }
  EXPECT_TRUE(audit().empty());
}
