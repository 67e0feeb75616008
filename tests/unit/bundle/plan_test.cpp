// Planning an install profile (sources, dependency channel, steps) and the
// parts of an executed run that need no environment built: staging the
// interpreter, failed installs, the tool's refusals.
#include <gtest/gtest.h>

#include "bundle_support.h"
#include "core/bundle.h"
#include "core/installer.h"
#include "core/mcp_registry.h"
#include "support/tools.h"
#include "unit/install/install_support.h"

using bundle_test::names_in;
using install_test::ScopedEnv;
using install_test::audit_records;
using install_test::make_archive;
using install_test::start_runtime;
using testing_support::TempDir;
using testing_support::call_tool;
using testing_support::write_text;
namespace bundle = core::bundle;
namespace installer = core::installer;
using Doc = util::Doc;
namespace fs = std::filesystem;

namespace {

// The name must be registered, since get's result is dereferenced directly.
std::string repo_of(const std::string& name) { return core::mcp_registry::get(name)->repo; }

// The steps as "component action" lines, for comparing whole plans at a glance.
std::vector<std::string> outline(const Doc& steps) {
  std::vector<std::string> out;
  // Each step needs string component and action fields, or get throws.
  for (const auto& s : steps) out.push_back(s["component"].get<std::string>() + " " + s["action"].get<std::string>());
  return out;
}

// Profiles are copied into a static map so the returned reference stays valid across calls; map
// nodes do not move on insert. The name must be known, since get's result is dereferenced.
const core::profiles::Profile& profile(const std::string& name) {
  static std::map<std::string, core::profiles::Profile> cache;
  if (!cache.count(name)) cache[name] = *core::profiles::get(name);
  return cache[name];
}

// Each test gets a fresh temporary directory with a runtime started over dir/stack; rt points at
// that runtime and does not own it.
class Plan : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack;
  const core::Runtime* rt = nullptr;
  // With program_data empty, plans look in no packaged data tree, so sources come only from an
  // explicit bundle directory or git.
  bundle::Options no_packaged{.program_data = std::nullopt};

  void SetUp() override {
    stack = dir / "stack";
    rt = &start_runtime(stack);
  }
};

}  // namespace

TEST_F(Plan, LiveDbFromGitWithAndWithoutStart) {
  // Arguments after the profile are the bundle directory, the manifest location, whether to start
  // services, and the options.
  const Doc p = bundle::plan(*rt, profile("live-db"), std::nullopt, std::nullopt, false, no_packaged);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // Key order is part of the result, and this checks it exactly.
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "rag", "execute", "platform", "deps_from", "components", "steps"}));
  EXPECT_EQ(p["execute"], false);
  EXPECT_EQ(p["platform"], "linux-x64");
  // With no bundle and no manifest, dependencies come from the public package index.
  EXPECT_EQ(p["deps_from"], "pypi");
  EXPECT_EQ(p["components"], Doc::parse(R"(["querydb", "connector"])"));

  const Doc expected = Doc::parse(R"J([
    {"seq": 1, "component": "querydb", "action": "install", "source": "git", "from": "REPO", "deps_from": "pypi"},
    {"seq": 2, "component": "querydb", "action": "configure",
     "detail": "querydb.config.json from credential profiles (${ENV} placeholders)"},
    {"seq": 3, "component": "querydb", "action": "register", "detail": "connector.config.json -> querydb"},
    {"seq": 4, "component": "querydb", "action": "autostart", "detail": "NSSM/systemd definition (advisory, not applied)"},
    {"seq": 5, "component": "connector", "action": "install", "source": "git", "from": "CONN", "deps_from": "pypi"},
    {"seq": 6, "component": "connector", "action": "autostart",
     "detail": "NSSM/systemd definition (advisory, not applied)"}])J");
  // The repository URLs come from the registry instead of being written into the expected text.
  Doc want = expected;
  want[0]["from"] = repo_of("querydb");
  want[4]["from"] = repo_of("connector");
  EXPECT_EQ(p["steps"], want);

  // start=true inserts one start step, after querydb's autostart only; connector gets none, so
  // later seq numbers shift by one and connector autostart becomes 7.
  const Doc started = bundle::plan(*rt, profile("live-db"), std::nullopt, std::nullopt, true, no_packaged);
  EXPECT_EQ(outline(started["steps"]),
            (std::vector<std::string>{"querydb install", "querydb configure", "querydb register", "querydb autostart",
                                      "querydb start", "connector install", "connector autostart"}));
  EXPECT_EQ(started["steps"][4]["detail"], "start_service (background process)");
  EXPECT_EQ(started["steps"][6]["seq"], 7);

  // Planning writes nothing: no audit record, no server directory.
  EXPECT_TRUE(audit_records(stack).empty());
  EXPECT_TRUE(names_in(stack / "servers").empty());
}

TEST_F(Plan, ConfigureDetailsFollowTheProfile) {
  // The configure detail reflects the profile's rag flag.
  const Doc lite = bundle::plan(*rt, profile("lite"), std::nullopt, std::nullopt, false, no_packaged);
  EXPECT_EQ(lite["rag"], false);
  EXPECT_EQ(lite["steps"][1]["detail"], "onec.configs.yaml (rag=False)");
  const Doc full = bundle::plan(*rt, profile("full"), std::nullopt, std::nullopt, false, no_packaged);
  EXPECT_EQ(full["steps"][1]["detail"], "onec.configs.yaml (rag=True)");
  // With rag on, full plans 14 steps, and the one at index 9 builds the index from staged data.
  EXPECT_EQ(full["steps"][9]["detail"], "build SQLite index from staged data/hbk/*.hbk");
  EXPECT_EQ(outline(full["steps"]).back(), "connector autostart");
  EXPECT_EQ(full["steps"].size(), 14u);
}

TEST_F(Plan, SourcesFromBundleThenPackagedTreesThenGit) {
  const fs::path b = dir / "bundle", packaged = dir / "share";
  // Per component, resolution tries <bundle>/vendor/servers/<name> if it is not empty, then
  // <bundle>/<name>, then the packaged tree in the same two shapes, then the git repo, and
  // otherwise gives "none". So onec skips its empty vendor directory, and querydb takes vendor
  // over its top-level copy.
  fs::create_directories(b / "vendor/servers/onec");  // empty: passed over
  write_text(b / "onec/server.py", "");
  write_text(b / "vendor/servers/querydb/server.py", "");
  write_text(b / "querydb/server.py", "");  // the vendor tree comes first
  write_text(packaged / "vendor/servers/syntax/x", "");
  write_text(packaged / "connector/x", "");

  struct Case {
    std::string name;
    std::optional<std::string> bundle_dir;
    std::optional<fs::path> data;
    std::string repo, source, where;
  };
  // An empty bundle_dir string is treated like none (connector falls to the packaged tree); repo
  // "r" is ignored whenever a tree is found.
  const std::vector<Case> cases = {
      {"onec", b.string(), packaged, "r", "bundle", (b / "onec").string()},
      {"querydb", b.string(), packaged, "r", "bundle", (b / "vendor/servers/querydb").string()},
      {"syntax", b.string(), packaged, "r", "bundle", (packaged / "vendor/servers/syntax").string()},
      {"connector", "", packaged, "r", "bundle", (packaged / "connector").string()},
      {"syntax", b.string(), std::nullopt, "https://git.example/s.git", "git", "https://git.example/s.git"},
      {"syntax", std::nullopt, std::nullopt, "", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.source);
    const auto r = bundle::resolve_source(c.name, c.repo, c.bundle_dir, c.data);
    EXPECT_EQ(r.source, c.source);
    if (c.source == "bundle") {
      EXPECT_EQ(r.source_path, c.where);
    } else if (c.source == "git") {
      EXPECT_EQ(r.repo, c.where);
    } else {
      // For "none", neither source_path nor repo is set.
      EXPECT_FALSE(r.source_path || r.repo);
    }
  }

  // The plan shows the same resolution.
  const Doc p = bundle::plan(*rt, profile("lite"), b.string(), std::nullopt, false, no_packaged);
  EXPECT_EQ(p["steps"][0]["source"], "bundle");
  EXPECT_EQ(p["steps"][0]["from"], (b / "onec").string());
}

TEST_F(Plan, DependencyChannel) {
  const fs::path b = dir / "bundle";
  const fs::path mdir = dir / "host";
  write_text(mdir / "bin/manifest.json",
             R"({"schema": 1, "wheelhouse": {"linux-x64": "../wheels/linux-x64-cp311/"},
                 "python": {"win-amd64": {"url": "py.zip"}}})");
  const std::string host_wheels = (mdir / "wheels/linux-x64-cp311").string() + "/";

  // install_context takes the bundle directory and the manifest location; with neither wheels nor
  // manifest it uses the index and no find_links.
  auto ctx = bundle::install_context(b.string(), std::nullopt);
  EXPECT_EQ(ctx.deps_from, "pypi");
  EXPECT_FALSE(ctx.find_links);

  // The manifest's "../wheels/linux-x64-cp311/" resolves from host/bin to
  // host/wheels/linux-x64-cp311/ and keeps its trailing slash.
  ctx = bundle::install_context(b.string(), mdir.string());
  EXPECT_EQ(ctx.deps_from, "host-wheelhouse");
  EXPECT_EQ(ctx.find_links, host_wheels);
  EXPECT_FALSE(ctx.interpreter);  // none offered for this platform: not an error

  // A bundle wheel directory for the platform outranks the host wheelhouse; find_links then has no
  // trailing slash.
  fs::create_directories(b / "wheels/linux-x64-cp311");
  ctx = bundle::install_context(b.string(), mdir.string());
  EXPECT_EQ(ctx.deps_from, "bundle-wheelhouse");
  EXPECT_EQ(ctx.find_links, (b / "wheels/linux-x64-cp311").string());

  // With both bundle directories present and no manifest, the bare platform directory is the one
  // used.
  fs::create_directories(b / "wheels/linux-x64");
  ctx = bundle::install_context(b.string(), std::nullopt);
  EXPECT_EQ(ctx.find_links, (b / "wheels/linux-x64").string());

  // The plan carries the channel to every install step.
  const Doc p = bundle::plan(*rt, profile("live-db"), b.string(), mdir.string(), false, no_packaged);
  EXPECT_EQ(p["deps_from"], "bundle-wheelhouse");
  // Index 4 is connector's install step in live-db.
  EXPECT_EQ(p["steps"][4]["deps_from"], "bundle-wheelhouse");
}

TEST_F(Plan, InterpreterFromTheManifestIsStagedFirst) {
  write_text(dir / "host/bin/manifest.json",
             R"({"schema": 1, "python": {"linux-x64": {"url": "../python/runtime-3.11-linux-x64.tar.gz"}}})");
  // The manifest offers an interpreter for this platform, so a stage-python step comes first and
  // live-db's six steps become seven. Its detail shows the resolved archive path.
  const Doc p = bundle::plan(*rt, profile("live-db"), std::nullopt, (dir / "host").string(), false, no_packaged);
  ASSERT_EQ(p["steps"].size(), 7u);
  Doc first = Doc::parse(R"({"seq": 1, "component": "runtime", "action": "stage-python"})");
  first["detail"] = "portable Python " + (dir / "host/python/runtime-3.11-linux-x64.tar.gz").string();
  EXPECT_EQ(p["steps"][0], first);
  EXPECT_EQ(p["steps"][1]["seq"], 2);
  EXPECT_EQ(p["steps"][1]["action"], "install");
}

TEST_F(Plan, ManifestFailureEndsThePlan) {
  // A manifest location that does not exist ends planning with ManifestError instead of producing
  // a plan; this call uses the default options.
  EXPECT_THROW(bundle::plan(*rt, profile("lite"), std::nullopt, (dir / "nowhere").string()),
               core::manifest::ManifestError);
}

// Points TMPDIR at a private directory so tests can assert that staging leaves no temporary files.
// The ScopedEnv sits in an optional so it is set up only after that directory exists.
class Staging : public Plan {
 protected:
  fs::path tmp;
  std::optional<ScopedEnv> tmpdir;
  void SetUp() override {
    Plan::SetUp();
    tmp = dir / "tmp";
    fs::create_directories(tmp);
    tmpdir.emplace("TMPDIR", tmp.string());
  }
  // Shapes an entry like a loaded manifest's: url holds only the file name, and resolved holds the
  // full path that staging reads.
  Doc entry_for(const fs::path& archive, const std::optional<std::string>& sha = std::nullopt) {
    Doc e = Doc::object();
    e["url"] = archive.filename().string();
    e["resolved"] = archive.string();
    if (sha) e["sha256"] = *sha;
    return e;
  }
};

TEST_F(Staging, ArchiveStagedThroughAUniqueTemporaryFile) {
  const fs::path archive = dir / "host/runtime-3.11-linux-x64.tar.gz";
  fs::create_directories(archive.parent_path());
  make_archive(archive, "tar", "gzip", install_test::interpreter_tree());

  // The digest is computed from the archive itself, so verification passes; success writes one
  // audit record under provision_runtime.
  const Doc e = installer::stage_python(*rt, entry_for(archive, core::manifest::sha256_file(archive)));
  EXPECT_EQ(e, Doc::parse(R"({"component": "runtime", "action": "stage-python", "status": "ok"})"));
  EXPECT_TRUE(fs::exists(stack / "runtime/python/bin/python3.12"));
  EXPECT_TRUE(names_in(tmp).empty());
  const auto records = audit_records(stack);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tool"], "provision_runtime");

  // Already there: nothing fetched at all, even from a source that does not exist.
  EXPECT_EQ(installer::stage_python(*rt, entry_for(dir / "gone.tar.gz")),
            Doc::parse(R"({"component": "runtime", "action": "stage-python", "status": "ok",
                           "detail": "already staged"})"));
}

TEST_F(Staging, FailuresAreTheEntrysOutcome) {
  const fs::path archive = dir / "host/runtime.tar.gz";
  fs::create_directories(archive.parent_path());
  make_archive(archive, "tar", "gzip", install_test::interpreter_tree());
  bundle_test::ReleaseHost host;

  struct Case {
    Doc entry;
    std::string error_start;
  };
  // Three failures: a digest mismatch on a local file; a remote entry with no sha256, refused
  // before any request; and a missing local file, whose error text is not pinned because the empty
  // prefix matches anything. Each comes back as an error entry rather than an exception.
  Doc remote = entry_for(archive);
  remote["resolved"] = host.url("/python/runtime.tar.gz");
  const std::vector<Case> cases = {
      {entry_for(archive, std::string(64, 'a')), "sha256 mismatch for " + archive.string()},
      {remote, "refusing to download " + host.url("/python/runtime.tar.gz")},
      {entry_for(dir / "host/absent.tar.gz"), ""},
  };
  for (const auto& c : cases) {
    const Doc e = installer::stage_python(*rt, c.entry);
    EXPECT_EQ(e["status"], "error") << e.dump();
    EXPECT_EQ(e["error"].get<std::string>().rfind(c.error_start, 0), 0u) << e.dump();
    EXPECT_TRUE(names_in(tmp).empty());
    EXPECT_FALSE(fs::exists(stack / "runtime/python"));
  }
  // The refused remote entry made no request.
  EXPECT_TRUE(host.seen().empty());
}

TEST_F(Plan, FailedInstallSkipsTheRestAndTheRunGoesOn) {
  // A build interpreter that does not exist makes every installation fail.
  config::Settings s;
  s.stack_root = (dir / "other").string();
  s.secret_backend = "env";
  s.python_path = (dir / "no-python").string();
  const core::Runtime& bad = core::init(s);
  write_text(dir / "host/bin/manifest.json",
             R"({"schema": 1, "python": {"linux-x64": {"url": "../python/runtime.tar.gz"}}})");

  std::vector<std::string> progress;
  bundle::Options options = no_packaged;
  // on_step gets the step number, the planned total and the finished entry.
  options.on_step = [&](std::size_t n, std::size_t total, const Doc& e) {
    progress.push_back(std::to_string(n) + "/" + std::to_string(total) + " " + e["component"].get<std::string>() +
                       " " + e["action"].get<std::string>());
  };
  const Doc r = installer::execute(bad, profile("live-db"), std::nullopt, (dir / "host").string(), true, options);
  EXPECT_EQ(r["execute"], true);
  EXPECT_EQ(outline(r["steps"]),
            (std::vector<std::string>{"runtime stage-python", "querydb install", "querydb configure",
                                      "querydb register", "querydb autostart", "connector install",
                                      "connector autostart"}));
  // Steps after a failed install of the same component are reported as skipped, while the next
  // component is still attempted.
  EXPECT_EQ(r["steps"][1]["status"], "error");
  EXPECT_EQ(r["steps"][1]["source"], "git");
  // An install that failed before running still has a success key, set to null.
  EXPECT_EQ(r["steps"][1]["success"], nullptr);
  EXPECT_EQ(r["steps"][1]["error"], "python_path does not exist: " + (dir / "no-python").string());
  EXPECT_EQ(r["steps"][2], Doc::parse(R"({"component": "querydb", "action": "configure", "status": "skipped",
                                           "reason": "install did not succeed"})"));
  EXPECT_EQ(r["ok"], 0);
  EXPECT_EQ(r["deferred"], Doc::array());
  // Skipped steps count as failed, and so does stage-python, since host/python/runtime.tar.gz was
  // never written.
  EXPECT_EQ(r["failed"], Doc::parse(R"(["runtime.stage-python", "querydb.install", "querydb.configure",
      "querydb.register", "querydb.autostart", "connector.install", "connector.autostart"])"));
  // Eight steps were planned (start included); no start runs for a server that is not installed.
  EXPECT_EQ(progress.front(), "1/8 runtime stage-python");
  EXPECT_EQ(progress.back(), "7/8 connector autostart");
}

TEST_F(Plan, ProvisionBundleTool) {
  // Errors must come back as documents with status "error", never as tool refusals.
  auto call = [](const mcp::json& args) {
    auto c = call_tool("provision_bundle", args);
    EXPECT_FALSE(c.refused) << c.refusal;
    return c.doc;
  };
  // Profile names are case-sensitive, and the message lists the known ones in registry order.
  auto unknown = call({{"profile", "FULL"}});
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(unknown["error"], "unknown install profile 'FULL' (known: ['full', 'metadata', 'lite', 'live-db'])");

  // Without execute the tool only plans, even when start is asked: live-db's six steps plus start.
  auto dry = call({{"profile", "live-db"}, {"start", true}});
  EXPECT_EQ(dry["status"], "ok");
  EXPECT_EQ(dry["execute"], false);
  EXPECT_EQ(dry["steps"].size(), 7u);

  // With execute, a base_url with no manifest returns the ManifestError text as the tool's error.
  auto broken = call({{"profile", "lite"}, {"base_url", (dir / "nowhere").string()}, {"execute", true}});
  EXPECT_EQ(broken["status"], "error");
  EXPECT_EQ(broken["error"], "no manifest found at " + (dir / "nowhere").string());

  // None of these calls wrote an audit record, the failed execute included.
  EXPECT_TRUE(audit_records(stack).empty());
}
