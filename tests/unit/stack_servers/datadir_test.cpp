/*
 * Checks how the data directory is found from an executable's path, using throwaway directory
 * trees, the running test binary and a real CMake install. The tests show two candidates: a
 * share/mcp-quorvel beside the executable, as in a build tree, and one under the prefix above its
 * bin directory, as after installation. The installed one wins when both exist. The last two tests
 * confirm that each stack server file in kTreeFiles is present in both layouts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/datadir.h"
#include "support/support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// The files every stack server tree must carry for its launch command.
const char* const kTreeFiles[] = {
    "vendor/servers/onec/server.py",
    "vendor/servers/onec/pyproject.toml",
    "vendor/servers/querydb/server.py",
    "vendor/servers/syntax/src/cli.py",
    "vendor/servers/syntax/_build/backend.py",
    "vendor/servers/connector/connector/connector.py",
    "vendor/servers/connector/connector/requirements.txt",
};

}  // namespace

TEST(DataDir, FoundBesideTheExecutableInstalledFirst) {
  TempDir t;
  const fs::path installed = t / "prefix/share/mcp-quorvel";
  const fs::path build = t / "prefix/bin/share/mcp-quorvel";
  const fs::path exe = t / "prefix/bin/mcp-quorvel";
  fs::create_directories(exe.parent_path());

  // Neither candidate exists yet, so nothing is found; an empty path also yields nothing.
  EXPECT_EQ(core::data_dir_for(exe), std::nullopt);
  EXPECT_EQ(core::data_dir_for(fs::path()), std::nullopt);

  fs::create_directories(build);
  // Only the build-tree location prefix/bin/share/mcp-quorvel exists, so it is the answer.
  EXPECT_EQ(core::data_dir_for(exe), fs::canonical(build));

  // With prefix/share/mcp-quorvel present too, the installed location takes precedence over the
  // build one.
  fs::create_directories(installed);
  const auto found = core::data_dir_for(exe);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(installed));
  // Reaching prefix/share from bin goes through a parent step, so the result must come back
  // canonical, with no "..".
  EXPECT_EQ(found->string().find(".."), std::string::npos);
}

TEST(DataDir, AFileOfThatNameIsNoDataDirectory) {
  TempDir t;
  fs::create_directories(t / "bin");
  fs::create_directories(t / "share");
  // A regular file at the installed location must be rejected, not taken as the data directory.
  testing_support::write_text(t / "share/mcp-quorvel", "not a directory");
  EXPECT_EQ(core::data_dir_for(t / "bin/mcp-quorvel"), std::nullopt);
}

TEST(DataDir, ExecutablePathIsThisProgram) {
  const fs::path self = core::executable_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "quorvel_stack_servers_tests");
}

TEST(DataDir, BuildTreeHoldsTheStackServerTrees) {
  const fs::path bin = fs::canonical(testing_support::quorvel_bin());
  const auto dir = core::data_dir_for(bin);
  ASSERT_TRUE(dir) << "no data directory beside " << bin;
  for (const char* rel : kTreeFiles) EXPECT_TRUE(fs::is_regular_file(*dir / rel)) << rel;
}

TEST(DataDir, InstalledProgramFindsItsTrees) {
  const fs::path build_dir = fs::canonical(testing_support::quorvel_bin()).parent_path();
  // The install step needs a configured build directory with its generated install script.
  ASSERT_TRUE(fs::exists(build_dir / "cmake_install.cmake"));
  TempDir prefix;
  const auto done = testing_support::run_program(
      {"cmake", "--install", build_dir.string(), "--prefix", prefix.path().string()});
  ASSERT_EQ(done.status, 0) << done.out << done.err;

  const auto dir = core::data_dir_for(prefix / "bin/mcp-quorvel");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::canonical(prefix / "share/mcp-quorvel"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/mcp-quorvel"));
  for (const char* rel : kTreeFiles) EXPECT_TRUE(fs::is_regular_file(*dir / rel)) << rel;
  // A real copy, not a link back into the source tree, and nothing a local run left behind.
  EXPECT_FALSE(fs::is_symlink(*dir / "vendor/servers"));
  // Walks the whole installed tree, failing on Python caches, virtual environments, .gitignore
  // files or .pyc files.
  for (const auto& entry : fs::recursive_directory_iterator(*dir / "vendor/servers")) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name != "__pycache__" && name != ".venv" && name != ".gitignore" &&
                entry.path().extension() != ".pyc")
        << entry.path();
  }
  EXPECT_FALSE(fs::exists(*dir / "vendor/servers/syntax/index"));
}
