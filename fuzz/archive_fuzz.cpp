// Archives of any bytes unpacked into a fresh directory that has a sibling.
// Whether or not extraction is refused part-way, nothing may be written
// beside the destination, and nothing left inside it may lead out of it:
// no link resolving outside, no special file, no set-ID bits, no group or
// other write permission.
#include <sys/stat.h>

#include <set>

#include "core/archive.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace ar = core::archive;

bool inside(const fs::path& p, const fs::path& root) {
  const auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Owner access on every directory, so that removal cannot stall on a
// directory extracted without it.
void open_up(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

void check_tree(const fs::path& area, const fs::path& dest, const fs::path& marker) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p == marker || p == dest) continue;
    fuzz::check(inside(p, dest), "something was written beside the destination", p.string());

    struct stat st {};
    fuzz::check(::lstat(p.c_str(), &st) == 0, "an extracted member vanished", p.string());
    if (S_ISLNK(st.st_mode)) {
      // Resolved from its target, so that a link to a missing file outside
      // counts as much as one to an existing one.
      std::error_code lec;
      const fs::path to = fs::read_symlink(p, lec);
      const fs::path real = lec ? fs::path() : fs::weakly_canonical(p.parent_path() / to, lec);
      // A loop of links inside the destination leads nowhere, so it passes.
      if (!lec) fuzz::check(real == dest || inside(real, dest), "a link leads outside the destination", p.string());
      continue;
    }
    fuzz::check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "a special file was extracted", p.string());
    fuzz::check((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0,
                "an extracted member keeps set-ID, sticky or shared write bits", p.string());
    if (S_ISREG(st.st_mode))
      fuzz::check((st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR), "a file lost owner read and write",
                  p.string());
  }
  fuzz::check(!ec, "the extraction area cannot be walked", ec.message());

  struct stat mst {};
  fuzz::check(::lstat(marker.c_str(), &mst) == 0 && S_ISREG(mst.st_mode) && mst.st_nlink == 1 && mst.st_size == 6,
              "the file beside the destination was touched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the format, as the name would; the rest is the file.
  const char* name = data[0] & 1 ? "in.zip" : "in.tar.gz";
  static const fs::path area = fs::canonical(fuzz::scratch()) / "area";
  const fs::path dest = area / "dest";
  const fs::path marker = area / "marker";
  std::error_code ec;
  fs::remove_all(area, ec);
  fs::create_directories(dest);
  fuzz::write_file(marker, "marker");
  const fs::path archive = fuzz::write_file(fuzz::scratch() / name, fuzz::as_text(data + 1, size - 1));

  try {
    ar::extract(archive, dest, ar::Limits{.max_entries = 256, .max_bytes = 1 << 20});
  } catch (const ar::ArchiveError&) {
  }
  check_tree(area, dest, marker);
  open_up(area);
  fs::remove_all(area, ec);
  return 0;
}
