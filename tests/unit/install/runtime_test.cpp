// The build interpreter and provision_runtime, called as the server calls it,
// on a real stack root, with archives built here and a loopback HTTP server.
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/http.h"
#include "core/pyenv.h"
#include "install_support.h"
#include "support/tools.h"
#include "util/text.h"

using namespace install_test;
using testing_support::TempDir;
using testing_support::call_tool;
using testing_support::read_text;
using testing_support::write_text;
namespace pyenv = core::pyenv;

namespace {

// Serves fixed files on 127.0.0.1 at a port of its own, counting requests.
class FileServer {
 public:
  // /redirect/X answers with a redirect to /files/X; only /files requests count as hits, 404s
  // included, and the matched path excludes any query string, so "?x=1" still finds the file.
  explicit FileServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    server_.Get(R"(/redirect/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/files/" + req.matches[1].str());
    });
    server_.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        // Handlers run on the server thread while tests read user_agent(), hence the lock.
        std::lock_guard lock(mutex_);
        user_agent_ = req.get_header_value("User-Agent");
      }
      auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding to any free loopback port keeps concurrent test processes from clashing.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server already listening: wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FileServer() {
    // stop() ends listen_after_bind, letting the server thread return before join.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string user_agent() {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> hits{0};

 private:
  std::map<std::string, std::string> files_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string user_agent_;
};

// R is the runtime directory stack/runtime that provision_runtime stages into.
class RuntimeTool : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack, R, tmp;
  // Held in an optional so it can be set in SetUp after tmp exists; its destructor restores TMPDIR
  // when the fixture ends.
  std::optional<ScopedEnv> tmpdir;

  void SetUp() override {
    stack = dir / "stack";
    R = stack / "runtime";
    tmp = dir / "tmp";
    fs::create_directories(tmp);
    // Downloads go to the temporary directory; a private one shows leftovers.
    tmpdir.emplace("TMPDIR", tmp.string());
    start_runtime(stack);
  }

  json call(const json& args) {
    auto c = call_tool("provision_runtime", args);
    EXPECT_FALSE(c.refused) << c.refusal;
    return c.doc;
  }

  // The file name's extension is what the tool uses to pick an extractor, so callers choose names
  // such as p.tgz or p.zip.
  fs::path archive(const std::string& name, const std::string& format = "tar", const std::string& filter = "gzip") {
    const fs::path p = dir / name;
    make_archive(p, format, filter, interpreter_tree());
    return p;
  }

  // Every successful staging returns exactly this document, with python at R/python/bin/python3.
  void expect_staged(const json& doc, const std::string& label) {
    EXPECT_EQ(doc, (json{{"status", "ok"},
                         {"runtime_dir", R.string()},
                         {"python", (R / "python/bin/python3").string()},
                         {"note", "installed MCP servers will build their venvs with this Python"}}))
        << label;
  }
};

// Depth decides first: a/bin/python (3 levels) beats deep/er/bin/python3 (4); at equal depth
// python3 beats python; a directory named python3, a dangling link, and links to directories are
// skipped.
TEST(RuntimePython, TheShallowestInterpreterWinsAndPython3BeatsPython) {
  TempDir dir;
  EXPECT_FALSE(pyenv::find_runtime_python(dir / "missing"));
  EXPECT_FALSE(pyenv::find_runtime_python(dir.path()));
  write_text(dir / "deep/er/bin/python3", "");
  EXPECT_EQ(pyenv::find_runtime_python(dir.path()), dir / "deep/er/bin/python3");
  write_text(dir / "a/bin/python", "");
  EXPECT_EQ(pyenv::find_runtime_python(dir.path()), dir / "a/bin/python");
  write_text(dir / "b/bin/python3", "");
  EXPECT_EQ(pyenv::find_runtime_python(dir.path()), dir / "b/bin/python3");
  fs::create_directories(dir / "python3");  // a directory of that name is no interpreter
  // A link to a directory is not descended; a link to a file counts.
  fs::create_directory_symlink(dir / "b", dir / "linked");
  fs::create_symlink(dir / "b/bin/python3", dir / "a/python");
  EXPECT_EQ(pyenv::find_runtime_python(dir.path()), dir / "a/python");
  fs::create_symlink(dir / "nowhere", dir / "python");  // dangling
  EXPECT_EQ(pyenv::find_runtime_python(dir.path()), dir / "a/python");
}

// The query is dropped before the last segment is examined, so the dot in "sig=a.b" does not
// count; a segment with no dot, a trailing dot, or none at all falls back to .tar.gz.
TEST(RuntimePython, UrlSuffixKeepsWhatTellsTheArchiveKind) {
  for (const auto& [url, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/p/build-1.2.tar.gz?sig=a.b", ".2.tar.gz"},
           {"https://h/p/python.zip", ".zip"},
           {"https://h/p/latest", ".tar.gz"},
           {"https://h/p/.hidden.tgz", ".tgz"},
           {"https://h/p/odd.", ".tar.gz"},
           {"https://h/p/", ".tar.gz"},
       })
    EXPECT_EQ(pyenv::url_suffix(url), suffix) << url;
}

TEST(RuntimePython, BuildInterpreterResolution) {
  TempDir dir;
  const fs::path stack = dir / "stack";
  write_text(dir / "bin/python3", "#!/bin/sh\n");
  // Owner permissions make these scripts executable, so PATH lookup accepts them.
  fs::permissions(dir / "bin/python3", fs::perms::owner_all);
  write_text(dir / "bin2/python", "#!/bin/sh\n");
  fs::permissions(dir / "bin2/python", fs::perms::owner_all);

  // Each call re-initialises the runtime on the same stack and sets PATH only for that call;
  // BuildPythonError becomes "error: " plus its message.
  auto resolve = [&](const std::string& python_path, const std::string& path_env) -> std::string {
    ScopedEnv path("PATH", path_env);
    try {
      return pyenv::resolve_build_python(start_runtime(stack, python_path));
    } catch (const pyenv::BuildPythonError& e) {
      return std::string("error: ") + e.what();
    }
  };
  const std::string both = (dir / "bin").string() + ":" + (dir / "bin2").string();
  // python_path is taken as long as something is there; nothing else is consulted.
  EXPECT_EQ(resolve(dir.path().string(), both), dir.path().string());
  EXPECT_EQ(resolve((dir / "missing").string(), both), "error: python_path does not exist: " + (dir / "missing").string());
  // On PATH, `python` anywhere beats `python3`.
  EXPECT_EQ(resolve("", both), (dir / "bin2/python").string());
  EXPECT_EQ(resolve("", (dir / "bin").string()), (dir / "bin/python3").string());
  EXPECT_EQ(resolve("", "/nonexistent"), "error: " + pyenv::no_python_guidance());
  EXPECT_EQ(pyenv::no_python_guidance().rfind("no Python interpreter available to build server venvs. ", 0), 0u);
  EXPECT_NE(pyenv::no_python_guidance().find(
                " Fix one of: set python_path in quorvel.yaml; run provision_runtime to stage a portable Python "
                "under <stack_root>/runtime; or put python on PATH."),
            std::string::npos);
  // A staged runtime comes before PATH.
  write_text(stack / "runtime/python/bin/python3", "");
  EXPECT_EQ(resolve("", both), (stack / "runtime/python/bin/python3").string());
  // This program is never taken for an interpreter, even when named `python`.
  fs::remove_all(stack / "runtime");
  fs::create_directories(dir / "self");
  // A link named python to this test program comes first on PATH yet is skipped, so bin/python3 is
  // chosen.
  fs::create_symlink(pyenv::self_executable(), dir / "self/python");
  EXPECT_EQ(resolve("", (dir / "self").string() + ":" + (dir / "bin").string()), (dir / "bin/python3").string());
}

TEST_F(RuntimeTool, StagesFromADirectoryAndEveryArchiveKind) {
  // The directory source rebuilds the tree on disk with a real symlink, matching the archives.
  fs::create_directories(dir / "tree");
  for (const auto& m : interpreter_tree()) {
    if (m.type == 'f') write_text(dir / "tree" / m.name, m.text);
    if (m.type == 'l') fs::create_symlink(m.text, dir / "tree" / m.name);
  }
  std::vector<std::pair<std::string, fs::path>> sources = {
      {"directory", dir / "tree"},
      {"tar.gz", archive("p.tar.gz")},
      {"tgz", archive("p.tgz")},
      {"tar.xz", archive("p.tar.xz", "tar", "xz")},
      {"zip", archive("p.zip", "zip", "")},
      {"upper case name", archive("RUNTIME.TAR.GZ")},
  };
  bool first = true;
  for (const auto& [label, source] : sources) {
    // force is false only for the first source; each later call must replace the runtime, and the
    // python3 link must survive every kind.
    expect_staged(call({{"source", source.string()}, {"force", !first}}), label);
    EXPECT_TRUE(fs::is_symlink(R / "python/bin/python3")) << label;
    first = false;
  }
  // Staged already: the source is not even looked at.
  EXPECT_EQ(call({{"source", (dir / "nothing-here").string()}}),
            (json{{"status", "ok"},
                  {"already_present", true},
                  {"python", (R / "python/bin/python3").string()},
                  {"hint", "pass force=true to replace it"}}));
  const auto audit = audit_records(stack);
  ASSERT_EQ(audit.size(), sources.size());
  EXPECT_EQ(audit[1], (json{{"tool", "provision_runtime"},
                            {"args", {{"source", (dir / "p.tar.gz").string()}, {"force", true}}},
                            {"status", "ok"}}));
}

TEST_F(RuntimeTool, FailuresSayWhy) {
  make_archive(dir / "nopython.tar.gz", "tar", "gzip", {{"lib/readme", 'f', "x"}});
  write_text(dir / "runtime.7z", "x");
  write_text(dir / "junk.zip", "not a zip");
  // The 7z name is rejected by extension, whereas the junk zip fails inside extraction, so only
  // its message prefix is fixed.
  EXPECT_EQ(call({{"source", (dir / "runtime.7z").string()}}),
            (json{{"status", "error"}, {"error", "failed to stage runtime: unsupported archive type: runtime.7z"}}));
  const json junk = call({{"source", (dir / "junk.zip").string()}});
  EXPECT_EQ(junk["error"].get<std::string>().rfind("failed to stage runtime: ", 0), 0u) << junk;
  // This archive stages but holds no interpreter, which is an error, yet its files stay under R.
  EXPECT_EQ(call({{"source", (dir / "nopython.tar.gz").string()}}),
            (json{{"status", "error"},
                  {"error", "staged the source, but found no python executable under " + R.string() +
                                " — check that the archive/directory is a Python build"}}));
  EXPECT_TRUE(fs::exists(R / "lib/readme"));  // what was staged stays

  // force with a missing source: the old runtime is gone, R is there and empty.
  expect_staged(call({{"source", archive("p.tar.gz").string()}}), "staging");
  // force clears the old runtime before the source is checked, so R remains as an empty directory.
  EXPECT_EQ(call({{"source", (dir / "missing").string()}, {"force", true}}),
            (json{{"status", "error"}, {"error", "source not found: " + (dir / "missing").string()}}));
  EXPECT_TRUE(fs::is_directory(R));
  EXPECT_TRUE(fs::is_empty(R));

  // A traversal attempt fails the staging and writes nothing outside R.
  make_archive(dir / "evil.tar", "tar", "", {{"python/bin/python3", 'f', "x", 0755}, {"../../escaped", 'f', "x"}});
  const json evil = call({{"source", (dir / "evil.tar").string()}, {"force", true}});
  EXPECT_EQ(evil["status"], "error");
  EXPECT_FALSE(fs::exists(stack / "escaped"));
  EXPECT_FALSE(fs::exists(dir / "escaped"));

  // A directory that holds the runtime directory is not copied into it.
  EXPECT_EQ(call({{"source", stack.string()}, {"force", true}})["status"], "error");
  // Only successful stagings are audited.
  EXPECT_EQ(audit_records(stack).size(), 1u);
}

TEST_F(RuntimeTool, LocalArchiveWithADigestIsVerifiedFirst) {
  const fs::path a = archive("p.tar.gz");
  const std::string digest = core::http::sha256_file(a);
  const std::string wrong(64, '0');
  // A wrong digest fails before extraction: R exists but stays empty.
  const json mismatch = call({{"source", a.string()}, {"sha256", wrong}});
  EXPECT_EQ(mismatch["error"], "failed to stage runtime: sha256 mismatch for " + a.string() + ": expected " + wrong +
                                   ", got " + digest);
  EXPECT_TRUE(fs::is_empty(R));
  // The digest comparison ignores letter case, so lower case matches here and upper case in the
  // download test.
  expect_staged(call({{"source", a.string()}, {"sha256", util::ascii_lower(digest)}}), "matching digest");
}

TEST_F(RuntimeTool, DownloadsAreVerifiedBeforeAnythingIsStaged) {
  make_archive(dir / "a.tar.gz", "tar", "gzip", interpreter_tree());
  make_archive(dir / "a.zip", "zip", "", interpreter_tree());
  const std::string tgz = read_text(dir / "a.tar.gz"), zip = read_text(dir / "a.zip");
  FileServer server({{"build-1.2.tar.gz", tgz}, {"latest", tgz}, {"py.zip", zip}});
  const std::string digest = core::http::sha256_file(dir / "a.tar.gz");

  // No digest: refused before any request, the staged runtime untouched.
  const json refused = call({{"source", server.url("/files/build-1.2.tar.gz")}, {"force", true}});
  EXPECT_EQ(refused["status"], "error");
  EXPECT_NE(refused["error"].get<std::string>().find("sha256 is required"), std::string::npos) << refused;
  EXPECT_EQ(server.hits, 0);
  EXPECT_EQ(call({{"source", server.url("/files/latest")}, {"sha256", "abc"}})["status"], "error");
  EXPECT_EQ(server.hits, 0);

  // A wrong digest stages nothing and leaves no temporary file.
  const std::string wrong(64, 'a');
  // One request is made, nothing is staged, and the temporary download is removed from TMPDIR.
  const json mismatch = call({{"source", server.url("/files/build-1.2.tar.gz?x=1")}, {"sha256", wrong}});
  EXPECT_EQ(mismatch["error"], "failed to stage runtime: sha256 mismatch for " +
                                   server.url("/files/build-1.2.tar.gz?x=1") + ": expected " + wrong + ", got " +
                                   digest);
  EXPECT_EQ(server.hits, 1);
  EXPECT_TRUE(fs::is_empty(R));
  EXPECT_TRUE(fs::is_empty(tmp));

  // Matching digest (any letter case), a query after the name, a redirect.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The redirect is followed to /files, the query after the name is ignored for the archive kind,
  // and requests carry the tool's User-Agent.
  expect_staged(call({{"source", server.url("/redirect/build-1.2.tar.gz?sig=1")}, {"sha256", upper}}), "redirect");
  EXPECT_EQ(server.user_agent(), "mcp-quorvel");
  EXPECT_TRUE(fs::is_empty(tmp));
  // A last segment without a dot is taken for a .tar.gz; a .zip stays a zip.
  expect_staged(call({{"source", server.url("/files/latest")}, {"sha256", digest}, {"force", true}}), "no suffix");
  expect_staged(call({{"source", server.url("/files/py.zip")},
                      {"sha256", core::http::sha256_file(dir / "a.zip")},
                      {"force", true}}),
                "zip");
  // An HTTP error status is a failure to stage.
  const json missing = call({{"source", server.url("/files/gone.tar.gz")}, {"sha256", digest}, {"force", true}});
  // A 404 becomes an error naming the download, with TMPDIR left empty.
  EXPECT_EQ(missing["error"].get<std::string>().rfind("failed to stage runtime: download of ", 0), 0u) << missing;
  EXPECT_TRUE(fs::is_empty(tmp));
  // Three stagings succeeded: redirect, no suffix and zip.
  EXPECT_EQ(audit_records(stack).size(), 3u);
}

TEST(Download, ReplacesTheTargetOnlyWhenComplete) {
  TempDir dir;
  FileServer server(std::map<std::string, std::string>{{"f", "payload"}});
  write_text(dir / "dest", "old");
  // A digest mismatch or a missing file throws HttpError and leaves "dest" with its old content
  // and no other file beside it.
  EXPECT_THROW(core::http::download(server.url("/files/f"), dir / "dest", {.expected_sha256 = std::string(64, 'b')}),
               core::http::HttpError);
  EXPECT_THROW(core::http::download(server.url("/files/none"), dir / "dest"), core::http::HttpError);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"dest"});
  EXPECT_EQ(read_text(dir / "dest"), "old");
  const auto got = core::http::download(server.url("/files/f"), dir / "dest");
  EXPECT_EQ(read_text(dir / "dest"), "payload");
  // 7 is the length of "payload"; the result also reports its sha256.
  EXPECT_EQ(got.bytes, 7u);
  EXPECT_EQ(got.sha256, "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5");
  // Only http and https are fetched.
  EXPECT_THROW(core::http::download("file:///etc/passwd", dir / "x"), core::http::HttpError);
  // shown_url drops everything up to the first '@' of the authority, so credentials vanish while
  // an '@' later in the path stays.
  EXPECT_EQ(core::http::shown_url("https://u:secret@h/p@x"), "https://h/p@x");
}

}  // namespace
