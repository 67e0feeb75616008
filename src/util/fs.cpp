// What the platforms' file helpers share.
#include <chrono>
#include <system_error>

#include "util/fs.h"

namespace util::fs {

void remove_stale_temps(const stdfs::path& path, std::chrono::seconds older_than) {
  // write_file_atomic's temporaries are ".<name>.<random>.tmp"; one whose
  // writer was killed stays behind. One still being written is young.
  const std::string prefix = "." + path.filename().string() + ".";
  const auto cutoff = stdfs::file_time_type::clock::now() - older_than;
  std::error_code ec;
  for (stdfs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || ignored) continue;
    const auto written = it->last_write_time(ignored);
    if (!ignored && written < cutoff) stdfs::remove(it->path(), ignored);
  }
}

}  // namespace util::fs
