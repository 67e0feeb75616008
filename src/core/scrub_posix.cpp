#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace core::scrub::detail {

std::string file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The inode changes with every atomic replace, and ctime with every write
  // in place: together they catch two writes of equal size within one clock
  // tick of mtime.
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace core::scrub::detail
