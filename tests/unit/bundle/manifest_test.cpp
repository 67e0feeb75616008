// The release manifest: finding and loading it from a loopback release host
// or a local path, artifact lookups and reference resolution, and verified
// downloads that never leave a partial file or a changed target behind.
#include "core/manifest.h"

#include <gtest/gtest.h>

#include "bundle_support.h"
#include "core/http.h"

using bundle_test::ReleaseHost;
using bundle_test::names_in;
using testing_support::TempDir;
using testing_support::read_text;
using testing_support::write_text;
namespace m = core::manifest;
namespace fs = std::filesystem;

namespace {

// Digest of the five bytes that the release host serves as /a/hello.bin and that the local tests
// write, so verified copies of that content match it.
const char* const HELLO_SHA = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"

// Runs f and returns the text of the ManifestError it throws, or a fixed marker if it returns
// normally; any other exception passes through to the test, so a matching message also proves the
// error type.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const m::ManifestError& e) {
    return e.what();
  }
  return "(no ManifestError)";
}

// One document covering each reference form: a relative url with extra fields that lookups must
// carry along, an absolute https url, an entry with no url, an absolute path, a profile with
// models and one without, and a wheelhouse given as a plain string rather than an object.
const char* const MANIFEST = R"({
  "schema": 1,
  "python": {"linux-x64": {"url": "../python/runtime-3.11-linux-x64.tar.gz", "sha256": "AB", "size": 5},
             "win-amd64": {"url": "https://cdn.example/py.zip"},
             "macos-x64": {"sha256": "00"}},
  "models": {"mini": {"url": "/srv/models/mini.tar.gz"}},
  "profiles": {"full": {"models": ["mini"]}, "lite": {}},
  "wheelhouse": {"linux-x64": "../wheels/linux-x64-cp311/"}
})";

}  // namespace

// Every lookup below that uses the default platform depends on this tag being linux-x64.
TEST(Manifest, PlatformTagOfThisBuild) { EXPECT_EQ(m::current_platform(), "linux-x64"); }

TEST(Manifest, LoadedFromReleaseHostResolvesAgainstItsLocation) {
  ReleaseHost host;
  host.put("/rel/bin/manifest.json", MANIFEST);
  host.put("/rel/other/m.json", MANIFEST);
  struct Case {
    std::string source, base, python, wheelhouse;
  };
  const std::string root = host.url("/rel/");
  // The bare directory URL, with or without a trailing slash, reaches bin/manifest.json, so base
  // is root+"bin/" and "../python/..." climbs back to root+"python/...". Naming the file makes its
  // own directory the base, and the same "../" from other/ lands on the same root.
  const std::vector<Case> cases = {
      {host.url("/rel"), root + "bin/", root + "python/runtime-3.11-linux-x64.tar.gz", root + "wheels/linux-x64-cp311/"},
      {host.url("/rel/"), root + "bin/", root + "python/runtime-3.11-linux-x64.tar.gz", root + "wheels/linux-x64-cp311/"},
      {host.url("/rel/other/m.json"), root + "other/", root + "python/runtime-3.11-linux-x64.tar.gz",
       root + "wheels/linux-x64-cp311/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const m::Manifest mf = m::load(c.source);
    EXPECT_EQ(mf.base, c.base);
    const auto py = mf.python();
    EXPECT_EQ(py["resolved"], c.python);
    EXPECT_EQ(py["sha256"], "AB");  // further fields carried along
    EXPECT_EQ(py["size"], 5);
    EXPECT_EQ(mf.wheelhouse_url(), c.wheelhouse);
    // Absolute URLs and absolute paths are taken as they are, whatever the base.
    EXPECT_EQ(mf.python("win-amd64")["resolved"], "https://cdn.example/py.zip");
    EXPECT_EQ(mf.model("mini")["resolved"], "/srv/models/mini.tar.gz");
  }
  // Three loads give three requests, and both directory forms are recorded only at
  // bin/manifest.json.
  const auto seen = host.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/rel/bin/manifest.json");
  EXPECT_EQ(seen[1].path, "/rel/bin/manifest.json");
  EXPECT_EQ(seen[2].path, "/rel/other/m.json");
  // Each request carries the client's fixed user agent.
  for (const auto& s : seen) EXPECT_EQ(s.user_agent, "mcp-quorvel");
}

TEST(Manifest, MissingOnHostIsTheClientsError) {
  ReleaseHost host;
  // A missing document on a host surfaces as the HTTP client's exception and is not wrapped in
  // ManifestError, unlike the local "no manifest found" case.
  EXPECT_THROW(m::load(host.url("/nothing")), core::http::HttpError);
}

TEST(Manifest, LocalDirectoryPrefersBinAndNormalisesReferences) {
  TempDir t;
  write_text(t / "both/bin/manifest.json", R"({"schema": 1, "python": {"linux-x64": {"url": "../python/a.tar.gz"}}})");
  write_text(t / "both/manifest.json", R"({"schema": 1, "python": {"linux-x64": {"url": "top.tar.gz"}}})");
  write_text(t / "flat/manifest.json", R"({"schema": 1, "python": {"linux-x64": {"url": "./x/../b.tar.gz"}}})");

  // The "both" directory holds a manifest in bin and another at the top, and bin wins: base
  // becomes both/bin, and "../python/a.tar.gz" normalises to both/python/a.tar.gz.
  const auto both = m::load((t / "both").string());
  EXPECT_EQ(both.base, (t / "both/bin").string());
  EXPECT_EQ(both.python()["resolved"], (t / "both/python/a.tar.gz").string());

  const auto flat = m::load((t / "flat").string());
  // "./x/../b.tar.gz" collapses to flat/b.tar.gz, so local references are lexically normalised,
  // not just appended.
  EXPECT_EQ(flat.python()["resolved"], (t / "flat/b.tar.gz").string());

  // A file names the manifest itself.
  const auto file = m::load((t / "both/manifest.json").string());
  // Here the base is "both" itself, not both/bin, so "top.tar.gz" resolves beside the file.
  EXPECT_EQ(file.python()["resolved"], (t / "both/top.tar.gz").string());

  // A path that does not exist and a directory with no manifest give the same ManifestError,
  // naming the path as given.
  EXPECT_EQ(message_of([&] { m::load((t / "flat/x").string()); }), "no manifest found at " + (t / "flat/x").string());
  fs::create_directories(t / "empty");
  EXPECT_EQ(message_of([&] { m::load((t / "empty").string()); }), "no manifest found at " + (t / "empty").string());
}

TEST(Manifest, RefusedDocuments) {
  TempDir t;
  // Only the number 1 is accepted. A string value is quoted in single quotes and a boolean is
  // printed as JSON. "(absent)" covers both a missing key and a document that is not an object at
  // all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema": 2})", "unsupported manifest schema 2 (want 1)"},
      {R"({"schema": "1"})", "unsupported manifest schema '1' (want 1)"},
      {R"({"schema": true})", "unsupported manifest schema true (want 1)"},
      {R"({"python": {}})", "unsupported manifest schema (absent) (want 1)"},
      {R"([1])", "unsupported manifest schema (absent) (want 1)"},
  };
  for (const auto& [text, message] : cases) {
    write_text(t / "manifest.json", text);
    EXPECT_EQ(message_of([&] { m::load(t.path().string()); }), message) << text;
  }
  write_text(t / "manifest.json", R"({"schema": 1,)");
  // Only the prefix is fixed; the rest of the message is the parser's own text.
  EXPECT_EQ(message_of([&] { m::load(t.path().string()); }).rfind("manifest is not valid JSON: ", 0), 0u);
  // A number too large for a double is the document's fault as well, not an
  // error of the JSON library escaping.
  write_text(t / "manifest.json", R"({"schema": 1, "size": 1e999})");
  EXPECT_EQ(message_of([&] { m::load(t.path().string()); }).rfind("manifest is not valid JSON: ", 0), 0u);
  // 1.0 compares equal to 1, so a floating-point spelling of the schema passes.
  write_text(t / "manifest.json", R"({"schema": 1.0})");
  EXPECT_NO_THROW(m::load(t.path().string()));
}

TEST(Manifest, LookupFailures) {
  // Built straight from a base and parsed JSON, without load, so lookups run with no I/O. Base
  // "/base/bin" makes "../wheels/..." resolve to /base/wheels/....
  const m::Manifest mf{"/base/bin", nlohmann::ordered_json::parse(MANIFEST)};
  // A missing platform, model or profile name is quoted in the message. quorvel() with no section
  // at all reports the default platform. An entry present without a url names its path unquoted.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { mf.python("win-x86"); }, "manifest has no python/'win-x86'"},
      {[&] { mf.quorvel(); }, "manifest has no quorvel/'linux-x64'"},
      {[&] { mf.python("macos-x64"); }, "manifest python/macos-x64 has no url"},
      {[&] { mf.model("large"); }, "manifest has no models/'large'"},
      {[&] { mf.profile("metadata"); }, "manifest has no profile 'metadata'"},
      {[&] { mf.profile_models("live-db"); }, "manifest has no profile 'live-db'"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(message_of(call), message);

  // A python section that is an array is treated like a missing platform rather than raising a
  // type error.
  const m::Manifest odd{"/base/bin", nlohmann::ordered_json::parse(R"({"schema": 1, "python": ["linux-x64"]})")};
  EXPECT_EQ(message_of([&] { odd.python(); }), "manifest has no python/'linux-x64'");

  EXPECT_EQ(mf.profile_models("full"), std::vector<std::string>{"mini"});
  EXPECT_TRUE(mf.profile_models("lite").empty());
  // nullopt comes both from a wheelhouse without the asked platform and, below, from a manifest
  // with no wheelhouse at all.
  EXPECT_EQ(mf.wheelhouse_url("win-amd64"), std::nullopt);
  EXPECT_EQ(odd.wheelhouse_url(), std::nullopt);
  EXPECT_EQ(mf.wheelhouse_url(), "/base/wheels/linux-x64-cp311/");
}

TEST(Manifest, DownloadsAreVerified) {
  ReleaseHost host;
  host.put("/a/hello.bin", "hello");
  TempDir t;
  const fs::path dest = t / "out/sub/hello.bin";

  // Upper-case digests match; missing parents are made.
  std::string upper = HELLO_SHA;
  // Upper-casing the expected digest checks that the comparison ignores case; the parents out/sub
  // do not exist yet.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(m::download_verified(host.url("/a/hello.bin"), dest, upper), dest);
  EXPECT_EQ(read_text(dest), "hello");

  // A mismatch leaves the existing target and no partial file.
  write_text(dest, "previous");
  // Sixty-four zeros form a well-formed digest that cannot match; the message gives the expected
  // digest as passed and the actual one in lower case.
  const std::string wrong(64, '0');
  EXPECT_EQ(message_of([&] { m::download_verified(host.url("/a/hello.bin"), dest, wrong); }),
            "sha256 mismatch for " + host.url("/a/hello.bin") + ": expected " + wrong + ", got " + HELLO_SHA);
  EXPECT_EQ(read_text(dest), "previous");
  // Only hello.bin is left in the directory, still holding "previous", so the fetched bytes went
  // to some other name that was removed again.
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"hello.bin"});

  // An HTTP failure is the client's own error, with the same clean-up.
  EXPECT_THROW(m::download_verified(host.url("/a/missing.bin"), dest, HELLO_SHA), core::http::HttpError);
  EXPECT_EQ(read_text(dest), "previous");
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"hello.bin"});

  // Request count taken before the refusals below, to show they make none.
  const auto requests = host.seen().size();
  for (auto& s : host.seen()) EXPECT_EQ(s.user_agent, "mcp-quorvel");

  // Without a digest a URL is refused before any request; nothing is created.
  for (const std::optional<std::string>& digest : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string msg = message_of([&] { m::download_verified(host.url("/a/hello.bin"), t / "new/x.bin", digest); });
    EXPECT_NE(msg.find(host.url("/a/hello.bin")), std::string::npos) << msg;
  }
  EXPECT_EQ(host.seen().size(), requests);
  // The refusal comes before the target's parent directory is created.
  EXPECT_FALSE(fs::exists(t / "new"));
}

TEST(Manifest, LocalArtifactsAreCopied) {
  TempDir t;
  write_text(t / "src/hello.txt", "hello");
  const fs::path dest = t / "dest/hello.txt";

  // A local path needs no digest.
  EXPECT_EQ(m::download_verified((t / "src/hello.txt").string(), dest), dest);
  EXPECT_EQ(read_text(dest), "hello");

  write_text(t / "src/hello.txt", "changed");
  // The source changed after the first copy, so the old digest no longer matches; the digest after
  // "got" is left unchecked.
  EXPECT_EQ(message_of([&] { m::download_verified((t / "src/hello.txt").string(), dest, HELLO_SHA); }).rfind(
                "sha256 mismatch for " + (t / "src/hello.txt").string() + ": expected " + HELLO_SHA + ", got ", 0),
            0u);
  EXPECT_EQ(read_text(dest), "hello");
  EXPECT_EQ(names_in(t / "dest"), std::vector<std::string>{"hello.txt"});

  // A missing local source raises the standard filesystem error, not ManifestError, and leaves no
  // stray file.
  EXPECT_THROW(m::download_verified((t / "src/absent").string(), dest), fs::filesystem_error);
  EXPECT_EQ(names_in(t / "dest"), std::vector<std::string>{"hello.txt"});

  // sha256_file returns lower-case hex, matching the constant exactly.
  EXPECT_EQ(m::sha256_file(dest), HELLO_SHA);
}
