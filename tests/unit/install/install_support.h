#pragma once
// Shared by the installation tests: a runtime on a fresh stack root, archives
// built member by member (hostile ones included), and an audit reader.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/runtime.h"
#include "support/support.h"

namespace install_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using testing_support::ScopedEnv;

inline const core::Runtime& start_runtime(const fs::path& stack_root, const std::string& python_path = "") {
  config::Settings s;
  s.stack_root = stack_root.string();
  s.secret_backend = "env";
  s.python_path = python_path;
  return core::init(s);
}

inline std::vector<json> audit_records(const fs::path& stack_root) {
  std::vector<json> out;
  std::ifstream in(stack_root / "logs/audit.log");
  for (std::string line; std::getline(in, line);) {
    // Members in one fixed order, so expectations read naturally.
    const auto rec = json::parse(line);
    json r{{"tool", rec.at("tool")}, {"args", rec.at("args")}, {"status", rec.at("status")}};
    if (rec.contains("detail")) r["detail"] = rec["detail"];
    out.push_back(r);
  }
  return out;
}

// One archive member. type: 'f' file, 'd' directory, 'l' symlink (text is
// the target), 'h' hard link (text is the target member), 'p' FIFO, 'c'
// character device.
struct Member {
  std::string name;
  char type = 'f';
  std::string text;
  int mode = 0644;
};

// format: "tar" (pax) or "zip"; filter: "", "gzip", "xz" or "bzip2".
inline void make_archive(const fs::path& file, const std::string& format, const std::string& filter,
                         const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  if (format == "zip") archive_write_set_format_zip(a);
  else archive_write_set_format_pax_restricted(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "xz") archive_write_add_filter_xz(a);
  if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.text.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.text.c_str());
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, 0x0103);
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.text.size()));
    }
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << m.name << ": " << archive_error_string(a);
    if (m.type == 'f' && !m.text.empty()) archive_write_data(a, m.text.data(), m.text.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A small tree shaped like a portable interpreter build.
inline std::vector<Member> interpreter_tree() {
  return {{"python/", 'd', "", 0755},
          {"python/bin/", 'd', "", 0755},
          {"python/bin/python3.12", 'f', "#!/bin/sh\necho 3.12.0\n", 0755},
          {"python/bin/python3", 'l', "python3.12"},
          {"python/lib/python3.12/os.py", 'f', "# os\n"}};
}

// Every path below dir, relative, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace install_test
