/*
 * Exercises the platform-discovery helpers against real temporary directories: version ordering
 * keys, scanning search roots for builds, picking one build by version text, listing help files,
 * finding user infobase lists, disk figures and the host summary. Builds are laid out with
 * make_build, both with an empty subdirectory and with "bin", so find_platforms sees both
 * directory shapes. JSON results from as_dict and hbk_entry are compared as dump() text, so key
 * order is checked as well as values. HOME is changed only through a scoped override, so tests do
 * not leak environment changes into each other.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <regex>

#include "discovery_support.h"
#include "support/support.h"

namespace {

using core::platform::PlatformInstall;
using core::platform::VersionKey;
using discovery_test::make_build;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;
namespace platform = core::platform;

// Reduces installs to their version strings so a whole ordering can be asserted in one comparison
// instead of element by element.
std::vector<std::string> versions(const std::vector<PlatformInstall>& installs) {
  std::vector<std::string> out;
  for (const auto& p : installs) out.push_back(p.version);
  return out;
}

// Each pair is checked with both > and <, so the ordering must agree in both directions and not
// just through one operator.
TEST(VersionKey, ComparesPartsAsNumbers) {
  struct Case {
    const char* newer;
    const char* older;
  };
  for (const auto& c : std::vector<Case>{
           {"8.3.10.2580", "8.3.9.2170"},
           {"8.3.22.1709", "8.3.22"},  // a leading part of a longer version is the lower
           {"8.3.100000000000000000000.1", "8.3.99999999999999999999.1"},  // beyond 64 bits
           {"0.0.0.1", "8.x.1.1"},  // a non-number part makes the key 0, below every real version
           {"1", "abc"},
       }) {
    EXPECT_GT(VersionKey(c.newer), VersionKey(c.older)) << c.newer << " vs " << c.older;
    EXPECT_LT(VersionKey(c.older), VersionKey(c.newer)) << c.older << " vs " << c.newer;
  }
  // Parts compare as numbers, so a leading zero does not matter: "010" and "10" both give 10.
  EXPECT_EQ(VersionKey("8.3.010.1"), VersionKey("8.3.10.1"));
  // Any part that is not a number collapses the whole key to that of "0", and that includes the
  // empty part between two dots.
  EXPECT_EQ(VersionKey("8.x"), VersionKey("0"));
  EXPECT_EQ(VersionKey("8..3"), VersionKey("0"));
}

// Of the eight entries under root, only three come back: rac alone, ibcmd's neighbour with three
// parts, a non-version name, a letter suffix and a plain file are all passed over, and the missing
// second root adds nothing.
TEST(FindPlatforms, BothShapesNewestFirstAndNonBuildsIgnored) {
  TempDir tmp;
  const fs::path root = tmp / "opt";
  const fs::path linux_bin = make_build(root, "8.3.9.2170", "", {"1cv8", "ibcmd", "rac"});
  const fs::path win_bin = make_build(root, "8.3.10.2580", "bin", {"1cv8", "rac"});
  make_build(root, "8.3.22.1709", "", {"ibcmd"});  // server components without the client
  make_build(root, "8.3.23.1000", "", {"rac"});    // rac alone is not a build
  make_build(root, "8.3.22", "", {"1cv8"});        // three parts
  make_build(root, "common", "", {"1cv8"});
  make_build(root, "8.3.22.1709a", "", {"1cv8"});
  write_text(root / "8.3.24.1", "a file, not a build directory");

  const auto found = platform::find_platforms({root, tmp / "missing-root"});
  // Newest first by numeric parts: 8.3.10.2580 ranks above 8.3.9.2170 because 10 > 9, although a
  // character comparison of "1" and "9" would put it lower.
  ASSERT_EQ(versions(found), (std::vector<std::string>{"8.3.22.1709", "8.3.10.2580", "8.3.9.2170"}));

  // A build holding only ibcmd uses its version directory as bin_dir and leaves thick and rac
  // empty.
  EXPECT_EQ(found[0].bin_dir, root / "8.3.22.1709");
  EXPECT_FALSE(found[0].thick);
  EXPECT_EQ(found[0].ibcmd, root / "8.3.22.1709" / "ibcmd");
  EXPECT_FALSE(found[0].rac);

  // For the "bin" shape, make_build returns the nested bin folder, and bin_dir points there rather
  // than at the version folder.
  EXPECT_EQ(found[1].bin_dir, win_bin);
  EXPECT_EQ(found[1].thick, win_bin / "1cv8");
  EXPECT_FALSE(found[1].ibcmd);
  EXPECT_EQ(found[1].rac, win_bin / "rac");

  EXPECT_EQ(found[2].bin_dir, linux_bin);
  EXPECT_EQ(found[2].thick, linux_bin / "1cv8");

  // as_dict keeps the order version, bin_dir, thick, ibcmd, rac, and writes an absent tool as JSON
  // null rather than dropping its key.
  const auto d = platform::as_dict(found[1]);
  EXPECT_EQ(d.dump(), nlohmann::ordered_json({{"version", "8.3.10.2580"},
                                              {"bin_dir", win_bin.string()},
                                              {"thick", (win_bin / "1cv8").string()},
                                              {"ibcmd", nullptr},
                                              {"rac", (win_bin / "rac").string()}})
                          .dump());
}

// Each version is reported once. When two roots hold the same version, the later root's entry
// replaces the earlier one, as bin_dir under b and the present ibcmd show. Listing one root twice
// does not duplicate entries.
TEST(FindPlatforms, EachVersionOnceAndTheLaterRootWins) {
  TempDir tmp;
  const fs::path a = tmp / "a", b = tmp / "b";
  make_build(a, "8.3.22.1709", "", {"1cv8"});
  make_build(a, "8.3.23.1865", "", {"1cv8"});
  make_build(b, "8.3.22.1709", "", {"1cv8", "ibcmd"});

  // The same root listed twice (two environment variables naming one folder).
  EXPECT_EQ(versions(platform::find_platforms({a, a})), (std::vector<std::string>{"8.3.23.1865", "8.3.22.1709"}));

  const auto found = platform::find_platforms({a, b});
  ASSERT_EQ(versions(found), (std::vector<std::string>{"8.3.23.1865", "8.3.22.1709"}));
  EXPECT_EQ(found[1].bin_dir, b / "8.3.22.1709");
  EXPECT_TRUE(found[1].ibcmd);
}

// A missing root and a root that is a regular file both give an empty list rather than an error.
TEST(FindPlatforms, NoRootsNoBuilds) {
  TempDir tmp;
  EXPECT_TRUE(platform::find_platforms({tmp / "nothing"}).empty());
  write_text(tmp / "file-root", "");
  EXPECT_TRUE(platform::find_platforms({tmp / "file-root"}).empty());
}

// Matching is a plain character prefix over installs taken in order, newest first, so the first
// hit wins. "8.3.2" picks 8.3.24.1467 because its first five characters agree. An absent or empty
// request takes the first install, and a request longer than every version matches none.
TEST(SelectPlatform, PrefixOfCharactersNewestFirst) {
  const std::vector<PlatformInstall> installs = {
      {"8.3.24.1467", "/p/8.3.24.1467", fs::path("/p/8.3.24.1467/1cv8"), std::nullopt, std::nullopt},
      {"8.3.22.1709", "/p/8.3.22.1709", fs::path("/p/8.3.22.1709/1cv8"), std::nullopt, std::nullopt},
  };
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "8.3.24.1467"},
           {"", "8.3.24.1467"},
           {"8.3.2", "8.3.24.1467"},  // characters, not dot-separated parts
           {"8.3.22", "8.3.22.1709"},
           {"8.3.22.1709", "8.3.22.1709"},
           {"8.3.99", std::nullopt},
           {"8.3.22.17090", std::nullopt},
       }) {
    const auto got = platform::select_platform(c.version, installs);
    // Maps the result to its version so that "no match" compares directly with std::nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(got->version) : std::nullopt, c.expected)
        << "version " << c.version.value_or("(absent)");
  }
  // With no installs, even an absent request yields nothing.
  EXPECT_FALSE(platform::select_platform(std::nullopt, std::vector<PlatformInstall>{}));
}

// Only regular files whose names end in ".hbk", compared with case, are returned, sorted by name.
// notes.HBK, hbk.txt and the directory dir.hbk are left out, and a missing directory gives an
// empty list.
TEST(FindHbk, SortedPerDirectoryAndOnlyFilesNamedHbk) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  write_text(bin / "shlang_ru.hbk", "12345");
  write_text(bin / "1cv8.hbk", "1");
  write_text(bin / "shcntx_ru.hbk", "");
  write_text(bin / "notes.HBK", "");  // POSIX names compare by case
  write_text(bin / "hbk.txt", "");
  fs::create_directories(bin / "dir.hbk");

  const auto found = platform::find_hbk(bin);
  EXPECT_EQ(found, (std::vector<fs::path>{bin / "1cv8.hbk", bin / "shcntx_ru.hbk", bin / "shlang_ru.hbk"}));
  EXPECT_TRUE(platform::find_hbk(tmp / "missing").empty());

  // size is the file's byte count, so the five characters "12345" give 5.
  const auto entry = platform::hbk_entry(bin / "shlang_ru.hbk");
  EXPECT_EQ(entry.dump(), nlohmann::ordered_json(
                              {{"name", "shlang_ru.hbk"}, {"path", (bin / "shlang_ru.hbk").string()}, {"size", 5}})
                              .dump());
}

// Two fixed locations under HOME are checked in this order, and each is listed only when it is a
// regular file.
TEST(IbasesFiles, UserListsInSearchOrderOnlyWhenTheyAreFiles) {
  TempDir tmp;
  discovery_test::ScopedEnv home("HOME", tmp.path().string());
  const fs::path first = tmp / ".1C" / "1cestart" / "ibases.v8i";
  const fs::path second = tmp / ".1cv8" / "1C" / "1cestart" / "ibases.v8i";

  EXPECT_TRUE(platform::ibases_files().empty());
  write_text(second, "[a]\n");
  EXPECT_EQ(platform::ibases_files(), std::vector<fs::path>{second});
  // With a directory at the first location, only the second list is reported.
  fs::create_directories(first);  // a directory of that name is not a list
  EXPECT_EQ(platform::ibases_files(), std::vector<fs::path>{second});
  fs::remove(first);
  write_text(first, "[b]\n");
  EXPECT_EQ(platform::ibases_files(), (std::vector<fs::path>{first, second}));
}

// round_gb divides bytes by 2^30 and rounds to one decimal, so 37.46 GiB gives 37.5 and 37.44 GiB
// gives 37.4.
TEST(Disk, GigabytesRoundedToOneDecimal) {
  constexpr std::uintmax_t GiB = 1ull << 30;
  EXPECT_DOUBLE_EQ(platform::round_gb(100 * GiB), 100.0);
  EXPECT_DOUBLE_EQ(platform::round_gb(static_cast<std::uintmax_t>(37.46 * GiB)), 37.5);
  EXPECT_DOUBLE_EQ(platform::round_gb(static_cast<std::uintmax_t>(37.44 * GiB)), 37.4);
  EXPECT_DOUBLE_EQ(platform::round_gb(0), 0.0);

  TempDir tmp;
  // Free space can never exceed total space on the measured filesystem.
  const auto here = platform::disk_usage(tmp.path());
  ASSERT_TRUE(here);
  EXPECT_GT(here->total_gb, 0.0);
  EXPECT_LE(here->free_gb, here->total_gb);
  // A stack root that does not exist yet is measured on its root directory.
  const auto missing = platform::disk_usage(tmp / "not" / "yet");
  const auto root = platform::disk_usage("/");
  ASSERT_TRUE(missing && root);
  EXPECT_DOUBLE_EQ(missing->total_gb, root->total_gb);
}

// The keys come in a fixed order, the platform text contains the arch, and the python entry is
// three dotted numbers.
TEST(HostSummary, KeysInOrderAndAVersionText) {
  const auto s = platform::host_summary();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "platform", "arch", "hostname", "python"}));
  EXPECT_EQ(s["os"], "linux");
  EXPECT_FALSE(s["arch"].get<std::string>().empty());
  EXPECT_NE(s["platform"].get<std::string>().find(s["arch"].get<std::string>()), std::string::npos);
  EXPECT_TRUE(std::regex_match(s["python"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
}

}  // namespace
