// Configuration exports for the onec server and help files for the syntax
// server, through the tool layer against the platform simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// SetUp installs three simulated builds, puts a fresh key in the environment, and initialises the
// runtime under a temporary stack root. It then creates a file infobase with the newest build's
// 1cv8 and stores the "Demo Base" profile for it. Every test reaches the tools through call() and
// checks the audit trail with last_audit().
class Provision : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack = dir / "stack";
  fs::path ib = dir / "ib";
  // newest and older hold the .hbk files written by the syntax-docs test. bare is the build left
  // with none.
  fs::path newest = dir / "platforms/8.3.24.1467";
  fs::path older = dir / "platforms/8.3.23.100";
  fs::path bare = dir / "platforms/8.3.22.1";
  // This is the config registry that prepare_config_source writes and list_config_sources reads.
  fs::path file() const { return stack / "etc/onec.configs.yaml"; }

  void SetUp() override {
    install_sim_build(dir / "platforms", "8.3.24.1467");
    install_sim_build(dir / "platforms", "8.3.23.100");
    install_sim_build(dir / "platforms", "8.3.22.1");
    ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1);
    config::Settings s;
    s.stack_root = stack.string();
    s.secret_backend = "env";
    s.platform_roots = {(dir / "platforms").string()};
    const auto& rt = core::init(s);
    const auto created = run_program({(newest / "1cv8").string(), "CREATEINFOBASE", onec::file_conn_string(ib.string()),
                                      "/DisableStartupDialogs", "/DisableStartupMessages", "/Out",
                                      (dir / "create.log").string()});
    // ASSERT inside SetUp stops the test, because none of the tools can work without the infobase.
    ASSERT_EQ(created.status, 0) << created.err;
    rt.secrets.set("Demo Base", {{"kind", "file"}, {"file", ib.string()}, {"ib_user", "Admin"}, {"ib_password", "pw"}});
  }
  // This clears the simulator's failure variable so a failure injected in one test does not reach
  // the next. The key variable is left set.
  void TearDown() override { ::unsetenv("QUORVEL_SIM_FAIL_ON"); }

  // Every call must be accepted, and its rendered text must never contain the profile password
  // "pw" at the end of a line.
  ordered_json call(const std::string& tool, const ordered_json& args) {
    auto c = call_tool(tool, args);
    EXPECT_FALSE(c.refused) << c.refusal;
    EXPECT_EQ(c.result.text.find("pw\n"), std::string::npos) << c.result.text;
    return c.doc;
  }
  // The audit log holds one JSON object per line. Only the last line, written by the most recent
  // call, is parsed.
  ordered_json last_audit() const {
    std::istringstream in(read_text(stack / "logs/audit.log"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return ordered_json::parse(last);
  }
  // Only the size matters here: the .hbk selection ranks files by byte count.
  static void write_size(const fs::path& p, std::size_t n) { write_text(p, std::string(n, 'x')); }
};

}  // namespace

TEST_F(Provision, PrepareDryRunRefusalsAndRegistration) {
  // The slug "demo-base" is derived from the profile name "Demo Base". The dump goes to
  // data/configs/<slug> under the stack root.
  auto doc = call("prepare_config_source", {{"profile", "Demo Base"}, {"execute", false}});
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["slug"], "demo-base");
  const std::string out = (stack / "data/configs/demo-base").string();
  EXPECT_EQ(doc["config_dir"], out);
  EXPECT_NE(doc["command"].get<std::string>().find(" /DumpConfigToFiles " + out + " -Format Hierarchical /Out "),
            std::string::npos)
      << doc["command"];
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(last_audit()["detail"], "dry-run");
  // The audited args echo the derived slug and an explicit null extension, even though neither was
  // passed.
  EXPECT_EQ(last_audit()["args"],
            (ordered_json{{"profile", "Demo Base"}, {"slug", "demo-base"}, {"extension", nullptr}, {"execute", false}}));

  // fmt is case-sensitive: "plain" is refused while "Plain" is accepted below.
  EXPECT_EQ(call("prepare_config_source", {{"profile", "Demo Base"}, {"fmt", "plain"}})["error"],
            "fmt must be 'Hierarchical' or 'Plain'");
  EXPECT_EQ(call("prepare_config_source", {{"profile", "nope"}})["error"], "no such profile: 'nope'");
  EXPECT_EQ(call("prepare_config_source", {{"profile", "Demo Base"}, {"platform_version", "9"}})["error"],
            "no installed 1C platform found matching '9'");

  // A user's own file: its keys and order survive the registration.
  write_text(file(), "transport: sse\nconfigs:\n  legacy: /old/legacy\nmine: 1\n");
  // "ERP main" is turned into the slug "erp-main".
  doc = call("prepare_config_source", {{"profile", "Demo Base"}, {"slug", "ERP main"}, {"fmt", "Plain"}});
  EXPECT_EQ(doc["success"], true) << doc;
  EXPECT_EQ(doc["artifact"], (stack / "data/configs/erp-main").string());
  EXPECT_TRUE(fs::is_regular_file(stack / "data/configs/erp-main/Configuration.xml"));
  EXPECT_EQ(doc["registered"], (ordered_json{{"action", "added"}, {"config_file", file().string()}}));
  // The old "configs" mapping is rewritten as a list of name/path entries and the new export is
  // appended. The keys "transport" and "mine" keep their places around it.
  EXPECT_EQ(read_text(file()), "transport: sse\nconfigs:\n- name: legacy\n  path: /old/legacy\n- name: erp-main\n  path: " +
                                   (stack / "data/configs/erp-main").string() + "\nmine: 1\n");
  EXPECT_EQ(last_audit()["status"], "ok");

  // register=false runs the dump and leaves the file alone.
  const std::string before = read_text(file());
  // register=false still performs the dump but adds no "registered" field.
  doc = call("prepare_config_source", {{"profile", "Demo Base"}, {"slug", "again"}, {"register", false}});
  EXPECT_EQ(doc["success"], true);
  EXPECT_FALSE(doc.contains("registered"));
  EXPECT_EQ(read_text(file()), before);

  // A failed dump is answered, audited as an error and not registered.
  ::setenv("QUORVEL_SIM_FAIL_ON", "/DumpConfigToFiles", 1);
  // The tool itself answers "ok", while the dump's own "success" is false and the audit records an
  // error.
  doc = call("prepare_config_source", {{"profile", "Demo Base"}, {"slug", "broken"}});
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["success"], false);
  EXPECT_FALSE(doc.contains("registered"));
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(last_audit()["status"], "error");
}

TEST_F(Provision, UpdateNeedsAnExistingExport) {
  const std::string out = (stack / "data/configs/demo-base").string();
  // Even a dry-run update is refused until an export exists at the slug's folder.
  EXPECT_EQ(call("update_config_source", {{"profile", "Demo Base"}, {"execute", false}})["error"],
            "no existing export for slug 'demo-base' at " + out + " — run prepare_config_source first");
  ASSERT_EQ(call("prepare_config_source", {{"profile", "Demo Base"}})["success"], true);
  auto doc = call("update_config_source", {{"profile", "Demo Base"}, {"force", true}, {"execute", false}});
  // The update adds "-update" and, with force, "-force" to the same dump target.
  EXPECT_NE(doc["command"].get<std::string>().find(" /DumpConfigToFiles " + out + " -update -force /Out "),
            std::string::npos);
  doc = call("update_config_source", {{"profile", "Demo Base"}});
  EXPECT_EQ(doc["success"], true) << doc;
  // The export is refreshed in place: its ConfigDumpInfo.xml must now carry 2.
  EXPECT_NE(read_text(stack / "data/configs/demo-base/ConfigDumpInfo.xml").find("<ConfigDumpInfo>2<"), std::string::npos);
  EXPECT_EQ(last_audit()["args"], (ordered_json{{"profile", "Demo Base"}, {"slug", "demo-base"}, {"execute", true}}));
}

TEST_F(Provision, ListReportsWhetherEachExportExists) {
  auto doc = call("list_config_sources", ordered_json::object());
  // With no registry file the list is empty, yet it still names the file path.
  EXPECT_EQ(doc, (ordered_json{{"status", "ok"}, {"count", 0}, {"config_file", file().string()}, {"configs", ordered_json::array()}}));
  fs::create_directories(dir / "экспорт");
  // An entry may be a bare path, a mapping with extra keys, or a mapping with no path at all.
  write_text(file(), "configs:\n- " + (dir / "экспорт").string() + "\n- name: gone\n  path: /no/such/dir\n  tag: x\n- name: nopath\n");
  doc = call("list_config_sources", ordered_json::object());
  EXPECT_EQ(doc["count"], 3);
  // Entries keep file order and their own keys, with "exists" added last. An entry with no path is
  // reported as not existing.
  EXPECT_EQ(doc["configs"], (ordered_json::array({{{"path", (dir / "экспорт").string()}, {"exists", true}},
                                                  {{"name", "gone"}, {"path", "/no/such/dir"}, {"tag", "x"}, {"exists", false}},
                                                  {{"name", "nopath"}, {"exists", false}}})));
}

TEST_F(Provision, SyntaxDocsPrimaryLargestAllAndExplicit) {
  // In the newest build, Shcntx_ru.hbk is the smallest file at 200 bytes, with 900 and 300 for the
  // others.
  write_size(newest / "1cv8_ru.hbk", 900);
  write_size(newest / "shlang_ru.hbk", 300);
  write_size(newest / "Shcntx_ru.hbk", 200);
  ::chmod((newest / "Shcntx_ru.hbk").c_str(), 0640);
  const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(newest / "Shcntx_ru.hbk", mtime);
  write_size(older / "a.hbk", 10);
  write_size(older / "b.hbk", 50);
  write_size(older / "c.hbk", 50);

  // No version means the newest build. The default pick is Shcntx_ru.hbk by its name, not by size.
  auto doc = call("provision_syntax_docs", ordered_json::object());
  EXPECT_EQ(doc["status"], "ok") << doc;
  const fs::path hbk = stack / "data/hbk";
  EXPECT_EQ(doc["hbk_dir"], hbk.string());
  EXPECT_EQ(doc["count"], 1);
  EXPECT_EQ(doc["staged"], (ordered_json::array({{{"name", "Shcntx_ru.hbk"},
                                                  {"from", (newest / "Shcntx_ru.hbk").string()},
                                                  {"to", (hbk / "Shcntx_ru.hbk").string()},
                                                  {"size", 200}}})));
  EXPECT_EQ(doc["note"], "Index build (src.cli build) is stage-4 lifecycle.");
  // The staged copy keeps the source's modification time, set 48 hours back, and its 0640
  // permissions.
  EXPECT_EQ(fs::last_write_time(hbk / "Shcntx_ru.hbk"), mtime);
  EXPECT_EQ(fs::status(hbk / "Shcntx_ru.hbk").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(last_audit()["args"], (ordered_json{{"count", 1}}));

  // No primary name: the largest, the first by name on a tie.
  doc = call("provision_syntax_docs", {{"platform_version", "8.3.23"}});
  EXPECT_EQ(doc["staged"][0]["name"], "b.hbk");

  // select=all stages every file, sorted bytewise, so "Shcntx" sorts before "shlang".
  doc = call("provision_syntax_docs", {{"platform_version", "8.3.24"}, {"select", "all"}});
  EXPECT_EQ(doc["count"], 3);
  std::vector<std::string> names;
  for (const auto& s : doc["staged"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"1cv8_ru.hbk", "Shcntx_ru.hbk", "shlang_ru.hbk"}));
  EXPECT_EQ(last_audit()["args"], (ordered_json{{"count", 3}}));

  write_size(dir / "own help.hbk", 7);
  // An explicit hbk_path bypasses platform lookup. The copy keeps its own name, space included.
  doc = call("provision_syntax_docs", {{"hbk_path", (dir / "own help.hbk").string()}});
  EXPECT_EQ(doc["staged"][0]["to"], (hbk / "own help.hbk").string());
  EXPECT_EQ(doc["staged"][0]["size"], 7);

  EXPECT_EQ(call("provision_syntax_docs", {{"hbk_path", "/no/such.hbk"}})["error"], "hbk file not found: /no/such.hbk");
  // An existing directory is refused with the same message as a missing file.
  EXPECT_EQ(call("provision_syntax_docs", {{"hbk_path", dir.path().string()}})["error"],
            "hbk file not found: " + dir.path().string());
  EXPECT_EQ(call("provision_syntax_docs", {{"platform_version", "7"}})["error"],
            "no installed 1C platform found to take .hbk from");
  // A build that matches but has no .hbk files gives its own error, different from the no-platform
  // case above.
  EXPECT_EQ(call("provision_syntax_docs", {{"platform_version", "8.3.22"}})["error"],
            "no .hbk files found in " + bare.string() + "; pass hbk_path explicitly");
}
