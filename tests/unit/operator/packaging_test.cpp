// The install rules and the Debian package: what lands where, and that the
// installed program finds its bundled stack servers from where it was put.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings.h"
#include "support/support.h"
#include "util/yaml.h"

namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

// This is the build directory: the test binary's directory, where cmake --install and
// CPackConfig.cmake are found.
const fs::path kBuild = fs::path(ts::quorvel_bin()).parent_path();
// Every installed or extracted tree must hold these four server directories.
const std::vector<std::string> kServers = {"onec", "querydb", "syntax", "connector"};

// Runs `<bin> install --profile lite` (a plan) and checks that every install
// step takes its tree from the data directory under `prefix`.
void expect_plan_from(const fs::path& bin, const fs::path& prefix, const fs::path& stack) {
  // The plan is printed on stdout as YAML; nothing is installed.
  const auto r = ts::run_program({bin.string(), "install", "--profile", "lite", "--stack-root", stack.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto doc = util::yaml::load(r.out);
  // fs::canonical needs the prefix to exist and resolves any symlinks in it, so the comparison
  // uses the resolved path.
  const fs::path servers = fs::canonical(prefix) / "share" / "mcp-quorvel" / "vendor" / "servers";
  std::size_t installs = 0;
  for (const auto& step : doc["steps"]) {
    // Only install steps name a bundle source; the other steps are skipped.
    if (step["action"] != "install") continue;
    ++installs;
    EXPECT_EQ(step["source"], "bundle") << r.out;
    EXPECT_EQ(fs::path(step["from"].get<std::string>()), servers / step["component"].get<std::string>()) << r.out;
  }
  // Requiring at least one install step stops an empty plan from passing vacuously.
  EXPECT_GT(installs, 0u) << r.out;
}

// Beyond the four server directories and the onec project file, no cache, virtualenv, tests
// directory, compiled Python or egg-info may appear anywhere below.
void expect_clean_tree(const fs::path& servers) {
  for (const auto& name : kServers) EXPECT_TRUE(fs::is_directory(servers / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(servers / "onec" / "pyproject.toml"));
  for (const auto& e : fs::recursive_directory_iterator(servers)) {
    const auto n = e.path().filename().string();
    EXPECT_TRUE(n != "__pycache__" && n != ".venv" && n != "tests" && !n.ends_with(".pyc") &&
                !n.ends_with(".egg-info"))
        << e.path();
  }
}

TEST(Packaging, InstallIntoAFreshPrefix) {
  ts::TempDir dir;
  const auto prefix = dir / "prefix";
  const auto r = ts::run_program({"cmake", "--install", kBuild.string(), "--prefix", prefix.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::is_regular_file(prefix / "bin" / "mcp-quorvel"));
  expect_clean_tree(prefix / "share" / "mcp-quorvel" / "vendor" / "servers");
  const auto docs = prefix / "share" / "doc" / "mcp-quorvel";
  // The installed README must match the source README byte for byte.
  EXPECT_EQ(ts::read_text(docs / "README.md"), ts::read_text(ts::source_dir() / "README.md"));

  // The example settings file is valid as shipped.
  const auto s = config::load_settings((docs / "examples" / "quorvel.yaml").string(), {});
  EXPECT_TRUE(fs::path(s.stack_root).is_absolute());
  EXPECT_FALSE(s.read_only);
  EXPECT_EQ(s.port, 8772);

  expect_plan_from(prefix / "bin" / "mcp-quorvel", prefix, dir / "stack");
  // The stack directory is only named on the plan's command line; after a plan it must still hold
  // no server.
  EXPECT_FALSE(fs::exists(dir / "stack" / "servers" / "onec")) << "a plan installs nothing";
}

TEST(Packaging, DebianPackageExtractsIntoAWorkingTree) {
  if (!fs::exists(kBuild / "CPackConfig.cmake")) GTEST_SKIP() << "no CPack configuration in " << kBuild;
  // dpkg-shlibdeps is required because the package's library dependencies are computed from the
  // binary.
  if (ts::run_program({"sh", "-c", "command -v dpkg-deb && command -v dpkg-shlibdeps"}).status != 0)
    GTEST_SKIP() << "dpkg tools are not installed";
  ts::TempDir dir;
  const auto out = dir / "pkg";
  // gzip rather than xz: the test wants the package, not the smallest one.
  const auto r = ts::run_program({"cpack", "-G", "DEB", "--config", (kBuild / "CPackConfig.cmake").string(), "-B",
                                  out.string(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::path deb;
  // If several .deb files are produced, the last one listed is used.
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << r.out;

  const auto fields = ts::run_program({"dpkg-deb", "-f", deb.string(), "Package", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: mcp-quorvel"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("python3-venv"), std::string::npos) << fields.out;
  // libssl reaches Depends only through that computation, so its presence shows the computation
  // ran.
  EXPECT_NE(fields.out.find("libssl"), std::string::npos) << "library dependencies come from the binary\n" << fields.out;

  const auto root = dir / "root";
  const auto x = ts::run_program({"dpkg-deb", "-x", deb.string(), root.string()});
  ASSERT_EQ(x.status, 0) << x.err;
  ASSERT_TRUE(fs::is_regular_file(root / "usr" / "bin" / "mcp-quorvel"));
  expect_clean_tree(root / "usr" / "share" / "mcp-quorvel" / "vendor" / "servers");
  EXPECT_TRUE(fs::is_regular_file(root / "usr" / "share" / "doc" / "mcp-quorvel" / "examples" / "quorvel.yaml"));
  // Extracted files land under root/usr, so that is the prefix the plan must resolve against.
  expect_plan_from(root / "usr" / "bin" / "mcp-quorvel", root / "usr", dir / "stack");
}

}  // namespace
