// Installing a stack server: plans, the tool's documents and audit records,
// and real installations (copy or git clone, python -m venv, offline pip).
#include "core/provisioning.h"

#include "core/datadir.h"
#include "core/mcp_registry.h"
#include "install_support.h"
#include "support/tools.h"
#include "util/text.h"

using namespace install_test;
using testing_support::TempDir;
using testing_support::call_tool;
using testing_support::quorvel_bin;
using testing_support::read_text;
using testing_support::run_program;
using testing_support::write_text;
namespace prov = core::provisioning;

namespace {

// The fixture passes this interpreter as python_path, so dry runs echo it as build_python and
// prefix the venv step with it, and the real installs below need it to exist on the host.
const char* const SYSTEM_PYTHON = "/usr/bin/python3";

// A build backend kept inside the project, so `pip install -e .` needs
// nothing from any index: the editable wheel only carries a .pth file.
const char* const BACKEND = R"(import base64, hashlib, os, zipfile

NAME, VERSION = "demo_server", "0.1"

def _wheel(directory, files):
    dist = f"{NAME}-{VERSION}.dist-info"
    files = dict(files)
    files[f"{dist}/METADATA"] = f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
    files[f"{dist}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: demo\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    files[f"{dist}/RECORD"] = "\n".join(record + [f"{dist}/RECORD,,"]) + "\n"
    name = f"{NAME}-{VERSION}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
    return name

def get_requires_for_build_wheel(config_settings=None):
    return []

def get_requires_for_build_editable(config_settings=None):
    return []

def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, {"demo_server.py": open("demo_server.py").read()})

def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, {"demo_server.pth": os.getcwd() + "\n"})
)";

// A server tree that installs with no index and no wheelhouse.
void in_tree_project(const fs::path& dir) {
  // An empty requires list plus backend-path ["_build"] makes pip load backend.py from the project
  // itself, so the build needs no index; build_editable returns a wheel whose only payload is a
  // .pth holding the project directory, which is how the module becomes importable from the venv.
  write_text(dir / "pyproject.toml",
             "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\"_build\"]\n\n"
             "[project]\nname = \"demo_server\"\nversion = \"0.1\"\n");
  // Must sit where build-backend "backend" and backend-path "_build" point, or pip cannot find the
  // hooks.
  write_text(dir / "_build/backend.py", BACKEND);
  // import_answer("demo", "demo_server") expects the 42 from this line.
  write_text(dir / "demo_server.py", "ANSWER = 42\n");
}

// A server tree built by setuptools, which needs setuptools and wheel: only a
// wheelhouse can supply them offline.
void setuptools_project(const fs::path& dir) {
  // With --no-index, pip can only satisfy the setuptools and wheel build requirements from a
  // --find-links directory, so this project installs only when a wheelhouse is passed.
  write_text(dir / "pyproject.toml",
             "[build-system]\nrequires = [\"setuptools\", \"wheel\"]\nbuild-backend = \"setuptools.build_meta\"\n\n"
             "[project]\nname = \"demo_tools\"\nversion = \"0.1\"\n\n[tool.setuptools]\npy-modules = [\"demo_tools\"]\n");
  // ClonesARepositoryAndInstallsFromAWheelhouse expects import_answer to print this 7.
  write_text(dir / "demo_tools.py", "ANSWER = 7\n");
}

// The interpreter's own bundled wheels plus Debian's, `wheel` among them.
fs::path make_wheelhouse(const fs::path& dir) {
  // Created first, so the returned directory exists even when neither source holds any wheels.
  fs::create_directories(dir);
  // The system interpreter prints where ensurepip keeps its bundled wheels; print adds a newline,
  // which the trim below removes before the text is used as a path.
  const auto bundled = run_program(
      {SYSTEM_PYTHON, "-c", "import ensurepip, os; print(os.path.join(os.path.dirname(ensurepip.__file__), '_bundled'))"});
  // The Debian wheel directory is always tried; when it is absent the iterator sets ec and that
  // source simply contributes nothing.
  std::vector<fs::path> sources = {"/usr/share/python-wheels"};
  // The bundled directory is added only when the interpreter ran and exited 0.
  if (bundled.status == 0) sources.emplace_back(util::trim(bundled.out));
  for (const auto& src : sources) {
    std::error_code ec;
    // The error_code overloads make a missing or unreadable source end the loop instead of
    // throwing; only files with a .whl extension are copied.
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".whl") fs::copy_file(it->path(), dir / it->path().filename());
  }
  return dir;
}

// Each test gets a fresh TempDir with the stack root at dir/stack, and a runtime whose python_path
// is SYSTEM_PYTHON.
class Install : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack;
  testing_support::OfflinePip pip;

  void SetUp() override {
    stack = dir / "stack";
    // Tests may call start_runtime again with another python_path; the stack root stays the same,
    // so logs/audit.log keeps accumulating across both runtimes.
    start_runtime(stack, SYSTEM_PYTHON);
  }

  // A refusal fails the test; tool-level errors still come back as a document with status "error",
  // which the tests inspect.
  json call(const json& args) {
    auto c = call_tool("install_mcp_server", args);
    EXPECT_FALSE(c.refused) << c.refusal;
    return c.doc;
  }

  // Dry-run steps and copy steps carry "action", while executed git, venv and pip steps carry
  // "command"; taking whichever is present gives one list of command lines for both kinds of
  // document.
  std::vector<std::string> actions(const json& doc) {
    std::vector<std::string> out;
    for (const auto& s : doc["steps"]) out.push_back(s.contains("action") ? s["action"] : s["command"]);
    return out;
  }

  // Mirrors the planned venv location, servers/<name>/.venv, under the stack root.
  std::string venv_python(const std::string& name) { return (stack / "servers" / name / ".venv/bin/python").string(); }

  // The installed module answers from the server's own environment.
  std::string import_answer(const std::string& name, const std::string& module) {
    // Runs the import inside the server's own venv interpreter; on failure the result is "failed:
    // " plus stderr, so a mismatch shows the reason in the assertion output.
    const auto r = run_program({venv_python(name), "-c", "import " + module + "; print(" + module + ".ANSWER)"});
    return r.status == 0 ? util::trim(r.out) : "failed: " + r.err;
  }
};

// plan_install only builds step records, so these paths need not exist; each plan has three steps:
// fetch (clone or copy), venv (python_exe when given, else plain "python"), and deps.
TEST(Plan, StepsFollowTheSourceAndTheInstallMode) {
  const fs::path d = "/s/servers/x";
  const std::string py = "/s/servers/x/.venv/bin/python";
  struct Case {
    std::string label;
    prov::PlanOptions options;
    std::vector<std::string> details;
  };
  // Deps use "-r <subdir>/requirements.txt" in requirements mode and "-e <subdir or .>" in any
  // other mode; find_links adds "--no-index --find-links" before the target; "--" before the repo
  // keeps a repo like "-r" from being read as a git option.
  const std::vector<Case> cases = {
      {"git with ref, requirements under a subdir",
       {.repo = "https://h/r.git", .ref = "v1", .install = "requirements", .python_exe = "/usr/bin/python3",
        .subdir = "connector"},
       {"git clone --depth 1 --branch v1 -- https://h/r.git /s/servers/x", "/usr/bin/python3 -m venv /s/servers/x/.venv",
        py + " -m pip install -q -r connector/requirements.txt"}},
      {"copy wins over repo and ref; find_links before -e",
       {.repo = "https://h/r.git", .source_path = "/src/x", .ref = "v1", .find_links = "/wh"},
       {"copy /src/x -> /s/servers/x", "python -m venv /s/servers/x/.venv",
        py + " -m pip install -q --no-index --find-links /wh -e ."}},
      {"requirements at the top", {.repo = "r", .install = "requirements"},
       {"git clone --depth 1 -- r /s/servers/x", "python -m venv /s/servers/x/.venv",
        py + " -m pip install -q -r requirements.txt"}},
      {"any other mode is editable", {.repo = "-r", .install = "wheel", .subdir = "sub"},
       {"git clone --depth 1 -- -r /s/servers/x", "python -m venv /s/servers/x/.venv", py + " -m pip install -q -e sub"}},
  };
  for (const auto& c : cases) {
    const auto steps = prov::plan_install(d, c.options);
    ASSERT_EQ(steps.size(), 3u) << c.label;
    std::vector<std::string> details;
    for (const auto& s : steps) details.push_back(s.detail);
    EXPECT_EQ(details, c.details) << c.label;
    // The deps step runs inside the server directory, which is what lets relative targets such as
    // connector/requirements.txt resolve; the venv step has no working directory of its own.
    EXPECT_EQ(steps[2].cwd, d) << c.label;
    EXPECT_FALSE(steps[1].cwd) << c.label;
  }
  // With both sources empty, planning throws PlanError instead of returning steps.
  try {
    prov::plan_install(d, {.repo = "", .source_path = ""});
    FAIL() << "planned without a source";
  } catch (const prov::PlanError& e) {
    EXPECT_STREQ(e.what(), "either repo or source_path is required");
  }
}

// excluded_from_copy matches whole names (.git, .venv, __pycache__, log, logs) or any name ending
// in .pyc, ".pyc" itself included, but not near misses such as "logs2" or "pyc".
TEST(Plan, CopyExclusionsAndServerNames) {
  for (const char* name : {".git", ".venv", "__pycache__", "log", "logs", "x.pyc", ".pyc"})
    EXPECT_TRUE(prov::excluded_from_copy(name)) << name;
  for (const char* name : {"git", "logs2", "x.py", "pyc", "catalog"}) EXPECT_FALSE(prov::excluded_from_copy(name)) << name;
  for (const char* name : {"onec", "my-server", "a.b"}) EXPECT_TRUE(prov::is_plain_name(name)) << name;
  // is_plain_name rejects empty names, "." and "..", either slash, and a colon, so a name cannot
  // leave servers/.
  for (const char* name : {"", ".", "..", "a/b", "../x", "a\\b", "c:x"}) EXPECT_FALSE(prov::is_plain_name(name)) << name;
}

// A registry name alone is enough for a dry run: repo and install mode come from the registry
// entry, whose deps step here targets connector/requirements.txt.
TEST_F(Install, DryRunPlansTouchNothingAndAreAudited) {
  const json doc = call({{"name", "connector"}});
  const std::string dir_text = (stack / "servers/connector").string();
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["name"], "connector");
  EXPECT_EQ(doc["executed"], false);
  EXPECT_TRUE(doc["success"].is_null());
  EXPECT_EQ(doc["server_dir"], dir_text);
  // Read from the registry so the expected clone command follows whatever repo the entry holds.
  const std::string repo = core::mcp_registry::get("connector")->repo;
  EXPECT_EQ(actions(doc), (std::vector<std::string>{
                              "git clone --depth 1 -- " + repo + " " + dir_text,
                              std::string(SYSTEM_PYTHON) + " -m venv " + dir_text + "/.venv",
                              dir_text + "/.venv/bin/python -m pip install -q -r connector/requirements.txt"}));
  EXPECT_EQ(doc["steps"][0], (json{{"step", "git-clone"}, {"executed", false}, {"action", actions(doc)[0]}}));
  EXPECT_EQ(doc["build_python"], SYSTEM_PYTHON);
  EXPECT_FALSE(doc.contains("warning"));
  // ordered_json keeps insertion order, so this pins the tool's key order and shows no "warning"
  // key is emitted while the interpreter exists.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "name", "executed", "success", "server_dir", "steps", "build_python"}));
  EXPECT_FALSE(fs::exists(stack / "servers/connector"));

  // Both sources given: the plan copies, the audit still shows both.
  const json both = call({{"name", "other"}, {"repo", "https://h/o.git"}, {"source_path", (dir / "src").string()}});
  EXPECT_EQ(both["steps"][0]["step"], "copy");
  // Args are recorded as given, with absent sources as null and execute defaulting to false; dry
  // runs carry detail "dry-run".
  EXPECT_EQ(audit_records(stack),
            (std::vector<json>{
                {{"tool", "install_mcp_server"},
                 {"args", {{"name", "connector"}, {"repo", repo}, {"source_path", nullptr}, {"execute", false}}},
                 {"status", "ok"},
                 {"detail", "dry-run"}},
                {{"tool", "install_mcp_server"},
                 {"args",
                  {{"name", "other"}, {"repo", "https://h/o.git"}, {"source_path", (dir / "src").string()}, {"execute", false}}},
                 {"status", "ok"},
                 {"detail", "dry-run"}}}));
}

TEST_F(Install, RefusalsComeBeforeAnythingHappens) {
  EXPECT_EQ(call({{"name", "mystery"}}),
            (json{{"status", "error"},
                  {"error", "unknown server 'mystery': pass repo= or source_path= (known: ['connector', 'onec', "
                            "'querydb', 'syntax'])"}}));
  // Each of these names fails is_plain_name, so even with execute true nothing is created and
  // nothing is audited.
  for (const char* name : {"../escape", "a/b", "..", ""}) {
    const json doc = call({{"name", name}, {"source_path", (dir / "src").string()}, {"execute", true}});
    EXPECT_EQ(doc["status"], "error") << name;
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));
  EXPECT_TRUE(audit_records(stack).empty());

  // No interpreter: a dry run warns and plans the plain command; executing refuses.
  start_runtime(stack, (dir / "no-python").string());
  const json dry = call({{"name", "onec"}});
  EXPECT_EQ(dry["warning"], "python_path does not exist: " + (dir / "no-python").string());
  EXPECT_FALSE(dry.contains("build_python"));
  EXPECT_EQ(actions(dry)[1], "python -m venv " + (stack / "servers/onec/.venv").string());
  EXPECT_EQ(call({{"name", "onec"}, {"execute", true}}),
            (json{{"status", "error"}, {"error", "python_path does not exist: " + (dir / "no-python").string()}}));
  // Only the warned dry run is audited; the refused execution leaves no record.
  EXPECT_EQ(audit_records(stack).size(), 1u);  // the dry run only
}

TEST_F(Install, FailingStepsStopTheInstallation) {
  // A pre-existing destination makes the copy step fail, and no venv or deps step follows.
  fs::create_directories(stack / "servers/taken");
  write_text(dir / "src/a.py", "");
  const json exists = call({{"name", "taken"}, {"source_path", (dir / "src").string()}, {"execute", true}});
  EXPECT_EQ(exists["success"], false);
  EXPECT_EQ(exists["steps"], (json::array({{{"step", "copy"},
                                            {"executed", true},
                                            {"success", false},
                                            {"error", "destination already exists: " + (stack / "servers/taken").string()}}})));
  const json missing = call({{"name", "fresh"}, {"source_path", (dir / "nowhere").string()}, {"execute", true}});
  EXPECT_EQ(missing["steps"][0]["error"], "source not found: " + (dir / "nowhere").string());
  EXPECT_EQ(missing["steps"].size(), 1u);

  // A clone that fails: one step listed, status ok, audited as an error.
  const json clone = call({{"name", "cloned"}, {"repo", (dir / "no-repo").string()}, {"execute", true}});
  EXPECT_EQ(clone["status"], "ok");
  EXPECT_EQ(clone["success"], false);
  ASSERT_EQ(clone["steps"].size(), 1u);
  EXPECT_EQ(clone["steps"][0]["step"], "git-clone");
  EXPECT_EQ(clone["steps"][0]["success"], false);
  EXPECT_NE(clone["steps"][0]["returncode"], 0);

  // An environment step that fails stops before dependencies.
  start_runtime(stack, "/bin/false");
  const json venv = call({{"name", "novenv"}, {"source_path", (dir / "src").string()}, {"execute", true}});
  ASSERT_EQ(venv["steps"].size(), 2u);
  EXPECT_EQ(venv["steps"][1]["step"], "venv");
  EXPECT_EQ(venv["steps"][1]["returncode"], 1);
  const auto audit = audit_records(stack);
  // The four executed failures (taken, fresh, cloned, novenv) each give one record with status
  // "error" and no detail.
  ASSERT_EQ(audit.size(), 4u);
  for (const auto& rec : audit) {
    EXPECT_EQ(rec["status"], "error") << rec;
    EXPECT_FALSE(rec.contains("detail")) << rec;
  }
}

TEST_F(Install, CopiesAndInstallsOfflineWithoutAWheelhouse) {
  const fs::path src = dir / "src";
  in_tree_project(src);
  for (const char* junk : {".git/HEAD", ".venv/x", "__pycache__/m.pyc", "logs/a.log", "log/b", "old.pyc",
                           "sub/__pycache__/x", "sub/keep.py", "sub/also.pyc"})
    write_text(src / junk, "junk");
  // A symlink in the source checks that the copy stores the target's content.
  fs::create_symlink(src / "demo_server.py", src / "linked.py");

  const json doc = call({{"name", "demo"}, {"source_path", src.string()}, {"execute", true}});
  ASSERT_EQ(doc["success"], true) << doc;
  const fs::path server = stack / "servers/demo";
  EXPECT_EQ(doc["steps"][0], (json{{"step", "copy"},
                                   {"executed", true},
                                   {"success", true},
                                   {"action", "copy " + src.string() + " -> " + server.string()}}));
  EXPECT_EQ(doc["steps"][2]["step"], "deps");
  EXPECT_EQ(doc["steps"][2]["command"], venv_python("demo") + " -m pip install -q -e .");
  // Only the project (and its environment) arrived; links hold their targets.
  std::vector<std::string> top;
  // .venv comes from the venv step; _build and sub are not excluded names, so they are copied.
  for (const auto& e : fs::directory_iterator(server)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".venv", "_build", "demo_server.py", "linked.py", "pyproject.toml", "sub"}));
  EXPECT_EQ(listing(server / "sub"), std::vector<std::string>{"keep.py"});
  // The copy follows the link, so linked.py arrives as a regular file.
  EXPECT_FALSE(fs::is_symlink(server / "linked.py"));
  // Works only through the .pth written by the in-tree backend's editable wheel.
  EXPECT_EQ(import_answer("demo", "demo_server"), "42");
  // A successful execution is audited with status "ok" and, unlike a dry run, no detail.
  EXPECT_EQ(audit_records(stack).back(),
            (json{{"tool", "install_mcp_server"},
                  {"args", {{"name", "demo"}, {"repo", nullptr}, {"source_path", src.string()}, {"execute", true}}},
                  {"status", "ok"}}));
}

TEST_F(Install, ClonesARepositoryAndInstallsFromAWheelhouse) {
  const fs::path repo = dir / "repo";
  setuptools_project(repo);
  write_text(repo / "requirements.txt", "# nothing\n");
  // A real repository with tag v1 lets "--branch v1" resolve; "-b main" and the inline user
  // settings keep the commit independent of the host's git config.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"git", "init", "-q", "-b", "main", repo.string()},
           {"git", "-C", repo.string(), "add", "."},
           {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"},
           {"git", "-C", repo.string(), "tag", "v1"}})
    ASSERT_EQ(run_program(argv).status, 0) << argv[1];
  // Supplies setuptools and wheel, which the setuptools project cannot get offline otherwise.
  const fs::path wheels = make_wheelhouse(dir / "wheels");

  const json doc = call({{"name", "tools"},
                         {"repo", repo.string()},
                         {"ref", "v1"},
                         {"find_links", wheels.string()},
                         {"execute", true}});
  ASSERT_EQ(doc["success"], true) << doc;
  EXPECT_EQ(doc["steps"][0]["command"],
            "git clone --depth 1 --branch v1 -- " + repo.string() + " " + (stack / "servers/tools").string());
  EXPECT_EQ(doc["steps"][2]["command"],
            venv_python("tools") + " -m pip install -q --no-index --find-links " + wheels.string() + " -e .");
  // A clone keeps .git; only the copy path drops it.
  EXPECT_TRUE(fs::exists(stack / "servers/tools/.git"));
  EXPECT_EQ(import_answer("tools", "demo_tools"), "7");

  // A requirements install with an empty requirements file needs nothing at all.
  const json req = call({{"name", "reqs"}, {"repo", repo.string()}, {"install", "requirements"}, {"execute", true}});
  ASSERT_EQ(req["success"], true) << req;
  EXPECT_EQ(req["steps"][2]["command"], venv_python("reqs") + " -m pip install -q -r requirements.txt");
}

TEST_F(Install, EveryBundledServerInstallsOffline) {
  // The trees shipped in the program's data directory, as a bundle install
  // takes them; half without any wheelhouse, half from one.
  const auto data = core::data_dir_for(quorvel_bin());
  ASSERT_TRUE(data) << "no data directory next to " << quorvel_bin();
  const fs::path wheels = make_wheelhouse(dir / "wheels");
  struct Case {
    std::string name, module;
    bool wheelhouse;
  };
  for (const auto& c : std::vector<Case>{{"onec", "onec_mcp", false},
                                         {"querydb", "querydb_mcp", true},
                                         {"syntax", "src.cli", false},
                                         {"connector", "", true}}) {
    json args{{"name", c.name}, {"source_path", (*data / "vendor/servers" / c.name).string()}, {"execute", true}};
    if (c.wheelhouse) args["find_links"] = wheels.string();
    const json doc = call(args);
    ASSERT_EQ(doc["success"], true) << c.name << ": " << doc;
    const std::string deps = doc["steps"][2]["command"];
    // --find-links appears in the deps command exactly when a wheelhouse was passed.
    EXPECT_EQ(deps.find("--find-links") != std::string::npos, c.wheelhouse) << deps;
    EXPECT_FALSE(fs::exists(stack / "servers" / c.name / "__pycache__")) << c.name;
    // connector installs its requirements from the connector subdirectory and has no module to
    // import, so the test checks the copied file instead.
    if (c.name == "connector") {
      EXPECT_TRUE(util::ends_with(deps, "-r connector/requirements.txt")) << deps;
      EXPECT_TRUE(fs::exists(stack / "servers/connector/connector/connector.py"));
    } else {
      // Importable from anywhere: the editable install points at the tree.
      const auto r = run_program({venv_python(c.name), "-c", "import " + c.module}, "", {}, dir.path());
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    }
  }
}

}  // namespace
