// The install sub-command of the real binary, offline and for real: a bundle
// directory with the servers and a wheelhouse, then a release host on
// loopback serving a manifest, an interpreter archive and a wheelhouse.
// Each executed run builds real environments, so there are as few as will
// show the behaviour.
#include <gtest/gtest.h>
#include <signal.h>

#include "bundle_support.h"
#include "core/manifest.h"
#include "core/provisioning.h"
#include "unit/install/install_support.h"
#include "util/text.h"
#include "util/yaml.h"

using bundle_test::ReleaseHost;
using bundle_test::names_in;
using install_test::Member;
using install_test::ScopedEnv;
using install_test::audit_records;
using install_test::make_archive;
using testing_support::TempDir;
using testing_support::quorvel_bin;
using testing_support::read_text;
using testing_support::run_program;
using testing_support::source_dir;
using testing_support::write_text;
namespace fs = std::filesystem;
using Doc = util::Doc;

namespace {

// The system interpreter both supplies wheels and serves as the configured or staged interpreter
// in these tests.
const char* const SYSTEM_PYTHON = "/usr/bin/python3";

// The interpreter's own bundled wheels plus Debian's, `wheel` among them.
fs::path make_wheelhouse(const fs::path& dir) {
  fs::create_directories(dir);
  // Asks the interpreter where ensurepip keeps its bundled wheels; if that call fails, only the
  // system wheel directory is used.
  const auto bundled = run_program(
      {SYSTEM_PYTHON, "-c", "import ensurepip, os; print(os.path.join(os.path.dirname(ensurepip.__file__), '_bundled'))"});
  std::vector<fs::path> sources = {"/usr/share/python-wheels"};
  if (bundled.status == 0) sources.emplace_back(util::trim(bundled.out));
  for (const auto& src : sources) {
    std::error_code ec;
    // A missing source directory just stops its loop through ec. skip_existing keeps the first
    // copy of a duplicate wheel file name, so the system directory's copy wins.
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".whl")
        fs::copy_file(it->path(), dir / it->path().filename(), fs::copy_options::skip_existing);
  }
  return dir;
}

void bundle_servers(const fs::path& bundle, const std::vector<std::string>& names) {
  // Copies server trees from the source checkout into the vendor/servers layout inside the bundle.
  for (const auto& n : names) core::provisioning::copy_tree(source_dir() / "stack-servers" / n, bundle / "vendor/servers" / n);
}

// Flattens each step to "component action status", for example "querydb configure deferred", so a
// whole plan compares as one vector.
std::vector<std::string> outline(const Doc& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps)
    out.push_back(s["component"].get<std::string>() + " " + s["action"].get<std::string>() + " " +
                  s["status"].get<std::string>());
  return out;
}

// A working environment: its interpreter runs and imports what the server
// needs from anywhere.
bool imports(const fs::path& server_dir, const std::string& module) {
  // Running from the filesystem root keeps the server directory off the import path, so success
  // means the virtual environment itself provides the module.
  return run_program({(server_dir / ".venv/bin/python").string(), "-c", "import " + module}, "", {}, fs::path("/"))
             .status == 0;
}

class InstallCommand : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack;
  // Held for the whole test, so any pip call that tries to reach an index fails fast instead of
  // downloading.
  testing_support::OfflinePip pip;

  void SetUp() override { stack = dir / "stack"; }

  // Every run targets this test's own stack root, and the test's arguments are appended after it.
  testing_support::ProcResult install(std::vector<std::string> args) {
    std::vector<std::string> argv = {quorvel_bin(), "install", "--stack-root", stack.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
};

}  // namespace

TEST_F(InstallCommand, UnknownProfileAndDryRun) {
  // Profile names are matched by exact case, so "FULL" is refused even though "full" is known.
  const auto bad = install({"--profile", "FULL"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("ERROR: unknown install profile 'FULL' (known: ['full', 'metadata', 'lite', 'live-db'])\n"),
            std::string::npos)
      << bad.err;
  EXPECT_TRUE(fs::is_directory(stack / "servers"));  // the skeleton came first

  // Without --execute the command only plans: ten steps are reported, but no server is installed
  // and nothing is audited.
  const auto plan = install({"--profile", "lite"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  ASSERT_TRUE(util::ends_with(plan.out, "\n\n")) << plan.out;
  const Doc doc = util::yaml::load(plan.out);
  EXPECT_FALSE(doc.contains("status"));
  EXPECT_EQ(doc["profile"], "lite");
  EXPECT_EQ(doc["execute"], false);
  EXPECT_EQ(doc["steps"].size(), 10u);
  // The binary finds the servers packaged with it.
  EXPECT_EQ(doc["steps"][0]["source"], "bundle");
  EXPECT_TRUE(names_in(stack / "servers").empty());
  EXPECT_TRUE(audit_records(stack).empty());
  EXPECT_EQ(plan.err.find("[1/"), std::string::npos);  // progress only while executing

  // A base URL pointing at a missing local path fails before anything is written to standard
  // output.
  const auto unreachable = install({"--profile", "lite", "--base-url", (dir / "nowhere").string()});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_NE(unreachable.err.find("no manifest found at " + (dir / "nowhere").string()), std::string::npos);
}

TEST_F(InstallCommand, LiteFromABundleOffline) {
  const fs::path bundle = dir / "bundle";
  // The lite profile covers onec, querydb and connector, so exactly those servers are bundled,
  // together with a wheelhouse for the offline dependency install.
  bundle_servers(bundle, {"onec", "querydb", "connector"});
  make_wheelhouse(bundle / "wheels/linux-x64");
  // With no release host to stage an interpreter, the config points the binary at the system one.
  write_text(dir / "quorvel.yaml", std::string("python_path: ") + SYSTEM_PYTHON + "\n");

  const auto r = install({"--config", (dir / "quorvel.yaml").string(), "--profile", "lite", "--bundle",
                          bundle.string(), "--execute"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(util::ends_with(r.out, "\n\n"));
  const Doc doc = util::yaml::load(r.out);
  EXPECT_EQ(doc["execute"], true);
  EXPECT_EQ(doc["deps_from"], "bundle-wheelhouse");
  EXPECT_EQ(outline(doc["steps"]),
            (std::vector<std::string>{"onec install ok", "onec configure ok", "onec register ok", "onec autostart ok",
                                      "querydb install ok", "querydb configure deferred", "querydb register ok",
                                      "querydb autostart ok", "connector install ok", "connector autostart ok"}))
      << r.out << r.err;
  EXPECT_EQ(doc["steps"][0]["source"], "bundle");
  EXPECT_EQ(doc["steps"][0]["success"], true);
  EXPECT_EQ(doc["steps"][1]["rag"], false);
  EXPECT_EQ(doc["steps"][3]["manager"], "systemd");
  EXPECT_EQ(doc["steps"][5]["reason"],
            "no credential profiles yet — run set_profile then configure_mcp_server('querydb')");
  // Ten steps split into nine ok and one deferred, because querydb cannot be configured before a
  // credential profile exists.
  EXPECT_EQ(doc["ok"], 9);
  EXPECT_EQ(doc["deferred"], Doc::parse(R"(["querydb.configure"])"));
  EXPECT_EQ(doc["failed"], Doc::array());

  EXPECT_TRUE(imports(stack / "servers/onec", "onec_mcp"));
  EXPECT_TRUE(imports(stack / "servers/querydb", "querydb_mcp"));
  // The connector is checked with a standard-library module, which shows only that its environment
  // runs.
  EXPECT_TRUE(imports(stack / "servers/connector", "json"));
  const auto registry = Doc::parse(read_text(stack / "etc/connector.config.json")).dump();
  EXPECT_NE(registry.find("onec"), std::string::npos) << registry;
  EXPECT_NE(registry.find("querydb"), std::string::npos) << registry;
  EXPECT_NE(read_text(stack / "etc/onec.configs.yaml").find("rag: false"), std::string::npos);

  // One line per step on standard error, in order.
  EXPECT_NE(r.err.find("[1/10] onec install \u2026 ok\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[6/10] querydb configure \u2026 deferred\n"), std::string::npos);
  EXPECT_LT(r.err.find("[2/10] onec configure"), r.err.find("[10/10] connector autostart \u2026 ok\n"));

  // The steps audit themselves; the sub-command adds nothing of its own.
  std::vector<std::string> tools;
  // Three install_mcp_server records are expected, one for each of the three installed servers.
  for (const auto& rec : audit_records(stack)) tools.push_back(rec["tool"]);
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "install_mcp_server"), 3);
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "provision_bundle"), 0);
}

TEST_F(InstallCommand, MetadataWithAStagedHelpFileBuildsTheSyntaxIndex) {
  const fs::path bundle = dir / "bundle";
  bundle_servers(bundle, {"onec", "syntax", "connector"});
  make_wheelhouse(bundle / "wheels/linux-x64");
  write_text(dir / "quorvel.yaml", std::string("python_path: ") + SYSTEM_PYTHON + "\n");
  // Staged beforehand, as provision_syntax_docs would: binary noise around one page.
  write_text(stack / "data/hbk/shcntx_ru.hbk",
             std::string("\0\1HBK", 5) + "<html><h1>ЗапросВыполнить</h1> Query.Execute</html>" + std::string(4, '\0'));

  // This uses the same bundle layout as lite, but the metadata profile swaps querydb for syntax
  // and turns rag on for onec.
  const auto r = install({"--config", (dir / "quorvel.yaml").string(), "--profile", "metadata", "--bundle",
                          bundle.string(), "--execute"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Doc doc = util::yaml::load(r.out);
  EXPECT_EQ(outline(doc["steps"]),
            (std::vector<std::string>{"onec install ok", "onec configure ok", "onec register ok", "onec autostart ok",
                                      "syntax install ok", "syntax configure ok", "syntax register ok",
                                      "syntax autostart ok", "connector install ok", "connector autostart ok"}))
      << r.out << r.err;
  EXPECT_EQ(doc["steps"][1]["rag"], true);
  // With the help file already staged, the syntax configure step completes instead of being
  // deferred, so all ten steps are ok.
  EXPECT_EQ(doc["ok"], 10);
  EXPECT_EQ(doc["deferred"], Doc::array());
  EXPECT_EQ(doc["failed"], Doc::array());

  // The configure step built the index from the staged file, through the audited tool.
  EXPECT_TRUE(fs::is_regular_file(stack / "servers/syntax/index/syntax.db"));
  bool configured = false;
  // Any single audit record of a successful, executed configure of syntax is enough.
  for (const auto& rec : audit_records(stack))
    configured = configured || (rec["tool"] == "configure_mcp_server" && rec["args"]["name"] == "syntax" &&
                                rec["args"]["execute"] == true && rec["status"] == "ok");
  EXPECT_TRUE(configured);
  EXPECT_NE(read_text(stack / "etc/onec.configs.yaml").find("rag: true"), std::string::npos);
  const auto registry = Doc::parse(read_text(stack / "etc/connector.config.json")).dump();
  EXPECT_NE(registry.find("syntax"), std::string::npos) << registry;
  // The metadata profile leaves querydb out of the connector's registry.
  EXPECT_EQ(registry.find("querydb"), std::string::npos) << registry;
}

TEST_F(InstallCommand, LiveDbFromAReleaseHost) {
  // An interpreter-shaped archive: its python3 notes each use, then hands
  // over to the system interpreter.
  const fs::path archive = dir / "runtime-3.11-linux-x64.tar.gz";
  // The fake python3 appends its arguments to used.log, one level above bin, and then hands over
  // to the system interpreter, so the test can later prove the staged copy was used.
  make_archive(archive, "tar", "gzip",
               {{"python/", 'd', "", 0755},
                {"python/bin/", 'd', "", 0755},
                {"python/bin/python3", 'f',
                 std::string("#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../used.log\"\nexec ") + SYSTEM_PYTHON +
                     " \"$@\"\n",
                 0755}});
  ReleaseHost host;
  // The manifest's URLs are relative to its own location: from /rel/bin/manifest.json,
  // "../python/..." resolves to /rel/python/..., which is where the archive is put.
  host.put("/rel/bin/manifest.json",
           Doc{{"schema", 1},
               {"python",
                {{"linux-x64",
                  {{"url", "../python/runtime-3.11-linux-x64.tar.gz"},
                   {"sha256", util::ascii_upper(core::manifest::sha256_file(archive))}}}}},
               {"wheelhouse", {{"linux-x64", "../wheels/linux-x64-cp311/"}}}}
               .dump());
  host.put("/rel/python/runtime-3.11-linux-x64.tar.gz", read_text(archive));
  // The wheelhouse is served as a directory with an index page of links, the form a find-links
  // location takes.
  host.put_dir("/rel/wheels/linux-x64-cp311/", make_wheelhouse(dir / "wheelhouse"));
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // A TMPDIR owned by this test lets the end of the test check that no download files remain.
  ScopedEnv tmpdir("TMPDIR", tmp.string());

  // With --start the server is launched after its own steps; the PID file it leaves is how the
  // guard below finds it.
  const auto r = install({"--profile", "live-db", "--base-url", host.url("/rel"), "--start", "--execute"});
  // The started server runs detached from the install; end it by its
  // recorded PID whatever the test finds.
  struct StopStarted {
    fs::path pid_file;
    ~StopStarted() {
      std::error_code ec;
      if (!fs::exists(pid_file, ec)) return;
      // The leading "0" keeps stol from throwing on an empty file; an empty file or a zero PID
      // sends no signal.
      const long pid = std::stol("0" + util::trim(read_text(pid_file)));
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  } stop_started{stack / "etc/querydb.pid"};
  ASSERT_EQ(r.status, 0) << r.err;
  const Doc doc = util::yaml::load(r.out);
  EXPECT_EQ(doc["deps_from"], "host-wheelhouse");
  // The server is started after its own steps; the connector never is.
  EXPECT_EQ(outline(doc["steps"]),
            (std::vector<std::string>{"runtime stage-python ok", "querydb install ok", "querydb configure deferred",
                                      "querydb register ok", "querydb autostart ok", "querydb start ok",
                                      "connector install ok", "connector autostart ok"}))
      << r.out << r.err;
  // Eight steps, with querydb configure deferred, leave seven ok.
  EXPECT_EQ(doc["ok"], 7);
  EXPECT_TRUE(fs::exists(stack / "etc/querydb.pid"));
  EXPECT_FALSE(fs::exists(stack / "etc/connector.pid"));
  EXPECT_TRUE(imports(stack / "servers/querydb", "querydb_mcp"));

  // The staged interpreter built the environments, with the host's
  // wheelhouse handed to pip.
  EXPECT_NE(read_text(stack / "runtime/python/used.log").find("-m venv"), std::string::npos);
  EXPECT_NE(r.err.find("--find-links " + host.url("/rel/wheels/linux-x64-cp311/")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[1/8] runtime stage-python \u2026 ok\n"), std::string::npos) << r.err;

  const auto seen = host.seen();
  // Only the first two requests are checked: the manifest first, then the archive, each carrying
  // the product's user agent.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/rel/bin/manifest.json");
  EXPECT_EQ(seen[1].path, "/rel/python/runtime-3.11-linux-x64.tar.gz");
  EXPECT_EQ(seen[0].user_agent, "mcp-quorvel");
  EXPECT_EQ(seen[1].user_agent, "mcp-quorvel");
  // Nothing of the download is left in the temporary directory.
  EXPECT_TRUE(names_in(tmp).empty()) << testing::PrintToString(names_in(tmp));
}
