// Extraction of archives that may be hostile: every member stays inside the
// destination, special files and outward links are refused, permissions are
// tamed, bombs are bounded.
#include "core/archive.h"

#include <sys/stat.h>

#include "install_support.h"

using namespace install_test;
using testing_support::TempDir;
using testing_support::read_text;
using testing_support::write_text;
namespace arc = core::archive;

namespace {

// The archive kind is chosen from the name's suffix, case-insensitively. Suffixes that are not
// recognised, such as a bare .gz or .tar.zst, give an empty result. extract then refuses them with
// ArchiveError naming the file.
TEST(Archive, KindIsDecidedByTheNameInAnyCase) {
  for (const char* name : {"a.tar.gz", "a.tgz", "a.tar", "a.tar.bz2", "a.tar.xz", "RUNTIME.TAR.GZ", "x.2.tar.gz"})
    EXPECT_EQ(arc::kind_of(name), arc::Kind::Tar) << name;
  EXPECT_EQ(arc::kind_of("B.ZIP"), arc::Kind::Zip);
  for (const char* name : {"runtime.7z", "a.gz", "tar", "a.tar.zst"}) EXPECT_FALSE(arc::kind_of(name)) << name;

  TempDir dir;
  write_text(dir / "runtime.7z", "x");
  try {
    arc::extract(dir / "runtime.7z", dir.path());
    FAIL() << "extracted a .7z";
  } catch (const arc::ArchiveError& e) {
    EXPECT_STREQ(e.what(), "unsupported archive type: runtime.7z");
  }
}

TEST(Archive, EveryKindExtractsTheSameTree) {
  struct Case {
    std::string file, format, filter;
  };
  // Every format must yield the same listing, keep the python3 symlink readable through, and keep
  // the owner exec bit. plain-named.tar is gzip-compressed despite its name.
  for (const auto& c : std::vector<Case>{{"r.tar.gz", "tar", "gzip"},
                                         {"r.tgz", "tar", "gzip"},
                                         {"r.tar.xz", "tar", "xz"},
                                         {"r.tar.bz2", "tar", "bzip2"},
                                         {"r.tar", "tar", ""},
                                         {"r.zip", "zip", ""},
                                         // Compression is read from the content, not the name.
                                         {"plain-named.tar", "tar", "gzip"}}) {
    TempDir dir;
    make_archive(dir / c.file, c.format, c.filter, interpreter_tree());
    fs::create_directory(dir / "out");
    arc::extract(dir / c.file, dir / "out");
    EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"python", "python/bin", "python/bin/python3",
                                                               "python/bin/python3.12", "python/lib",
                                                               "python/lib/python3.12", "python/lib/python3.12/os.py"}))
        << c.file;
    EXPECT_EQ(read_text(dir / "out/python/bin/python3"), "#!/bin/sh\necho 3.12.0\n") << c.file;
    EXPECT_TRUE(fs::is_symlink(dir / "out/python/bin/python3")) << c.file;
    EXPECT_NE(fs::status(dir / "out/python/bin/python3.12").permissions() & fs::perms::owner_exec, fs::perms::none)
        << c.file;
  }
}

// Each hostile member must be refused by the extractor's own check. Refusal is shown by the
// "refused archive member '" prefix, not just by some failure.
TEST(Archive, HostileMembersAreRefusedAndNothingLandsOutside) {
  struct Case {
    std::string label;
    std::string format;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"dot-dot", "tar", {{"../victim", 'f', "x"}}},
      {"dot-dot inside a path", "tar", {{"sub/../../victim", 'f', "x"}}},
      {"zip dot-dot with backslashes", "zip", {{"..\\victim", 'f', "x"}}},
      {"absolute link", "tar", {{"evil", 'l', "/tmp"}}},
      {"link climbing out", "tar", {{"evil", 'l', "../../victim"}}},
      {"links chained through each other",
       "tar",
       {{"sub/", 'd'}, {"sub/up", 'l', ".."}, {"esc", 'l', "sub/up/sub/up/../../../victim"}}},
      // A chain to a directory that exists, then a refusal before the end: the
      // links written so far must not be left leading out.
      {"chained links, then a refused member",
       "tar",
       {{"sub/", 'd'}, {"sub/up", 'l', ".."}, {"esc", 'l', "sub/up/sub/up/../../.."}, {"../victim", 'f', "x"}}},
      {"writing through a link", "tar", {{"sub/", 'd'}, {"sub/up", 'l', ".."}, {"sub/up/victim", 'f', "x"}}},
      {"hard link out", "tar", {{"evil", 'h', "../victim"}}},
      {"hard link to an absolute path", "tar", {{"evil", 'h', "/etc/passwd"}}},
      {"hard link through a link", "tar", {{"up", 'l', "."}, {"a", 'f', "x"}, {"evil", 'h', "up/a"}}},
      {"fifo", "tar", {{"pipe", 'p'}}},
      {"device", "tar", {{"dev", 'c'}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The destination is nested three levels deep inside sandbox, so members that climb out with
    // ".." land where the outside listing would show them.
    const fs::path dest = dir / "sandbox/a/b/dest";
    fs::create_directories(dest);
    const fs::path file = dir / (c.format == "zip" ? "x.zip" : "x.tar");
    make_archive(file, c.format, "", c.members);
    // Refused by our own checks, not merely by whatever libarchive happens to catch.
    try {
      arc::extract(file, dest);
      ADD_FAILURE() << c.label << ": extracted";
    } catch (const arc::ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("refused archive member '", 0), 0u) << c.label << ": " << e.what();
    }
    // Outside the destination there is only the destination's own path.
    std::vector<std::string> outside;
    // Anything under sandbox other than the destination and its two parents counts as an escape.
    for (const auto& p : listing(dir / "sandbox"))
      if (p.rfind("a/b/dest/", 0) != 0) outside.push_back(p);
    EXPECT_EQ(outside, (std::vector<std::string>{"a", "a/b", "a/b/dest"})) << c.label;
    std::error_code ec;
    for (const auto& p : listing(dest)) {
      // weakly_canonical follows links as far as the path exists. Any entry left behind, including
      // a dangling link, must resolve under the real destination.
      const auto real = fs::weakly_canonical(dest / p, ec);
      EXPECT_EQ(real.string().rfind(fs::canonical(dest).string(), 0), 0u) << c.label << ": " << p << " -> " << real;
    }
    EXPECT_FALSE(fs::exists(dest / "pipe")) << c.label;
    EXPECT_FALSE(fs::exists(dest / "dev")) << c.label;
  }
}

// The leading slash is dropped, so /etc/x lands inside out. A relative symlink and a hard link
// that stay inside are kept, which is why lib/real ends up with two links.
TEST(Archive, LeadingSlashesAreDroppedAndInnerLinksKept) {
  TempDir dir;
  fs::create_directory(dir / "out");
  make_archive(dir / "x.tar", "tar", "",
               {{"/etc/x", 'f', "abs"}, {"lib/", 'd'}, {"lib/real", 'f', "r"}, {"bin/link", 'l', "../lib/real"},
                {"hard", 'h', "lib/real"}});
  arc::extract(dir / "x.tar", dir / "out");
  EXPECT_EQ(read_text(dir / "out/etc/x"), "abs");
  EXPECT_EQ(read_text(dir / "out/bin/link"), "r");
  EXPECT_EQ(read_text(dir / "out/hard"), "r");
  EXPECT_EQ(fs::hard_link_count(dir / "out/lib/real"), 2u);
}

// Mode 04777 loses setuid, setgid, sticky and group/other write but keeps owner exec. Mode 0 gains
// owner read and write. A 01777 directory loses sticky and group/other write.
TEST(Archive, SpecialPermissionBitsAreCleared) {
  TempDir dir;
  fs::create_directory(dir / "out");
  make_archive(dir / "x.tar.gz", "tar", "gzip",
               {{"suid", 'f', "s", 04777}, {"noread", 'f', "n", 0}, {"dir/", 'd', "", 01777}});
  arc::extract(dir / "x.tar.gz", dir / "out");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((dir / "out/noread").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  ASSERT_EQ(::stat((dir / "out/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH), 0u);
}

// The limits count entries and uncompressed bytes. Three entries exceed max_entries 2, and 1 MiB
// of zeros exceeds max_bytes 1000 even though it compresses small. Three entries totalling three
// bytes exactly meet both limits and pass.
TEST(Archive, BombsAreBounded) {
  TempDir dir;
  make_archive(dir / "many.tar", "tar", "", {{"a", 'f', "1"}, {"b", 'f', "2"}, {"c", 'f', "3"}});
  make_archive(dir / "big.tar.gz", "tar", "gzip", {{"zeros", 'f', std::string(1 << 20, '\0')}});
  fs::create_directory(dir / "out");
  EXPECT_THROW(arc::extract(dir / "many.tar", dir / "out", {.max_entries = 2, .max_bytes = 1 << 20}),
               arc::ArchiveError);
  EXPECT_THROW(arc::extract(dir / "big.tar.gz", dir / "out", {.max_entries = 10, .max_bytes = 1000}),
               arc::ArchiveError);
  EXPECT_NO_THROW(arc::extract(dir / "many.tar", dir / "out", {.max_entries = 3, .max_bytes = 3}));
}

// Content that is not gzip, and a valid archive cut in half, both throw instead of extracting
// partially in silence.
TEST(Archive, DamagedArchivesFail) {
  TempDir dir;
  fs::create_directory(dir / "out");
  write_text(dir / "junk.tar.gz", "this is not gzip data at all");
  EXPECT_THROW(arc::extract(dir / "junk.tar.gz", dir / "out"), arc::ArchiveError);
  make_archive(dir / "good.tar.gz", "tar", "gzip", interpreter_tree());
  const std::string whole = read_text(dir / "good.tar.gz");
  write_text(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_THROW(arc::extract(dir / "cut.tar.gz", dir / "out"), arc::ArchiveError);
}

}  // namespace
