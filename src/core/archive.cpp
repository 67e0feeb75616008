#include "core/archive.h"

#include "core/lazy_archive.h"

#include <cctype>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace core::archive {

namespace fs = std::filesystem;

namespace {

using ReadPtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using WritePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

std::string text_of(struct archive* a, const std::string& fallback) {
  const char* s = archive_error_string(a);
  return s && *s ? std::string(s) : fallback;
}

[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw ArchiveError("refused archive member '" + member + "': " + why);
}

// The member's path below the destination as plain components, or empty for
// the destination itself. Zip archives written on Windows use backslashes and
// may carry a drive letter; both are read the way their writer meant them.
std::vector<std::string> components(std::string name, Kind kind, const std::string& shown) {
  if (kind == Kind::Zip) {
    for (char& c : name)
      if (c == '\\') c = '/';
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
  }
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    if (part == "..") refuse(shown, "it leads outside the destination");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path p = base;
  for (const auto& part : parts) p /= part;
  return p;
}

// True when `p` (lexically normal, absolute) is `root` or below it.
bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // root written with a trailing separator
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// No directory on the way from `root` to `target` may be a symbolic link:
// writing or linking through one could reach anywhere.
void check_no_link_on_the_way(const fs::path& root, const std::vector<std::string>& parts, const std::string& shown) {
  fs::path p = root;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    p /= parts[k];
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) refuse(shown, "its path goes through a symbolic link");
  }
}

void open_reader(struct archive* a, Kind kind, const fs::path& file) {
  if (kind == Kind::Tar) {
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    // Only the compressions a tar archive is expected to carry: the catch-all
    // would also hand data to external programs.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
  } else {
    archive_read_support_format_zip(a);
  }
  if (archive_read_open_filename(a, file.string().c_str(), 1 << 16) != ARCHIVE_OK)
    throw ArchiveError(file.filename().string() + ": " + text_of(a, "cannot be read"));
}

// Symbolic links written so far, resolved again once their neighbours exist.
struct OutwardLinks {
  const std::vector<std::pair<fs::path, std::string>>& links;
  const fs::path& root;
  const int unwinding = std::uncaught_exceptions();

  // Removes every link that resolves outside root; the first one's member
  // name, if any. Only links are touched: a path a failed member never
  // reached may hold a file that was there before.
  std::optional<std::string> take_back() const {
    std::optional<std::string> first;
    for (const auto& [path, shown] : links) {
      std::error_code rec;
      if (!fs::is_symlink(fs::symlink_status(path, rec))) continue;
      const fs::path link_to = fs::read_symlink(path, rec);
      const fs::path real = rec ? fs::path() : fs::weakly_canonical(path.parent_path() / link_to, rec);
      if (rec || !inside(real, root)) {
        fs::remove(path, rec);
        if (!first) first = shown;
      }
    }
    return first;
  }

  ~OutwardLinks() {
    if (std::uncaught_exceptions() > unwinding) {
      try {
        take_back();
      } catch (...) {  // the refusal already under way is the one to report
      }
    }
  }
};

}  // namespace

std::optional<Kind> kind_of(const fs::path& file_name) {
  const std::string name = util::ascii_lower(file_name.filename().string());
  for (const char* ext : {".tar.gz", ".tgz", ".tar", ".tar.bz2", ".tar.xz"})
    if (util::ends_with(name, ext)) return Kind::Tar;
  if (util::ends_with(name, ".zip")) return Kind::Zip;
  return std::nullopt;
}

void extract(const fs::path& archive_path, const fs::path& dest, const Limits& limits) {
  const auto kind = kind_of(archive_path);
  if (!kind) throw ArchiveError("unsupported archive type: " + archive_path.filename().string());

  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) throw ArchiveError(dest.string() + ": " + ec.message());

  ReadPtr reader(archive_read_new(), archive_read_free);
  WritePtr writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) throw ArchiveError("out of memory");
  open_reader(reader.get(), *kind, archive_path);
  // Our checks come first; libarchive's own refusals stay on as a second line.
  // Neither permissions nor owners are restored as recorded (no PERM, no OWNER).
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  std::vector<std::pair<fs::path, std::string>> links;  // extracted symlinks, checked again at the end
  // A refusal part-way leaves the members written before it, and links among
  // them may already lead out through each other: they are taken back on
  // that way out too.
  OutwardLinks guard{links, root};
  std::uint64_t entries = 0, bytes = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw ArchiveError(archive_path.filename().string() + ": " + text_of(reader.get(), "damaged"));
    if (++entries > limits.max_entries)
      throw ArchiveError("archive has more than " + std::to_string(limits.max_entries) + " members");

    const char* raw_name = archive_entry_pathname(entry);
    const std::string shown = raw_name ? raw_name : "";
    const auto parts = components(shown, *kind, shown);
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts.empty()) {
      if (type == AE_IFDIR && !hardlink) continue;  // the destination itself
      refuse(shown, "it has no name");
    }
    check_no_link_on_the_way(root, parts, shown);
    const fs::path target = join(root, parts);
    archive_entry_copy_pathname(entry, target.string().c_str());

    if (hardlink) {
      const auto link_parts = components(hardlink, *kind, shown);
      if (link_parts.empty()) refuse(shown, "its hard link has no target");
      check_no_link_on_the_way(root, link_parts, shown);
      const fs::path link_target = join(root, link_parts);
      std::error_code lec;
      if (!fs::is_regular_file(fs::symlink_status(link_target, lec)))
        refuse(shown, "a hard link must point to a regular file extracted before it");
      archive_entry_copy_hardlink(entry, link_target.string().c_str());
    } else if (type == AE_IFLNK) {
      const char* sym = archive_entry_symlink(entry);
      std::string link_to = sym ? sym : "";
      if (*kind == Kind::Zip)
        for (char& c : link_to)
          if (c == '\\') c = '/';
      const bool drive = link_to.size() >= 2 && link_to[1] == ':';
      if (link_to.empty() || link_to.front() == '/' || drive) refuse(shown, "its link target is absolute");
      const fs::path resolved = (target.parent_path() / link_to).lexically_normal();
      if (!inside(resolved, root)) refuse(shown, "its link points outside the destination");
      links.emplace_back(target, shown);
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0600);
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
    } else {
      refuse(shown, "devices, pipes and other special files are not extracted");
    }

    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        bytes + static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes)
      throw ArchiveError("archive expands to more than " + std::to_string(limits.max_bytes) + " bytes");

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      throw ArchiveError(shown + ": " + text_of(writer.get(), "cannot be written"));
    if (type == AE_IFREG && !hardlink) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(reader.get(), &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN)
          throw ArchiveError(archive_path.filename().string() + ": " + text_of(reader.get(), "damaged"));
        bytes += size;
        if (bytes > limits.max_bytes)
          throw ArchiveError("archive expands to more than " + std::to_string(limits.max_bytes) + " bytes");
        if (archive_write_data_block(writer.get(), buf, size, offset) < ARCHIVE_WARN)
          throw ArchiveError(shown + ": " + text_of(writer.get(), "cannot be written"));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      throw ArchiveError(shown + ": " + text_of(writer.get(), "cannot be written"));
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    throw ArchiveError(text_of(writer.get(), "cannot finish writing"));

  // Each link looked harmless on its own, but links can lead through each
  // other (`a -> ..` then `b -> a/a/../../x`): resolve them now that all
  // exist, and take back any that ends up outside.
  if (const auto outward = guard.take_back()) refuse(*outward, "its link points outside the destination");
}

}  // namespace core::archive
