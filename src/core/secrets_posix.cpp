// Durability of the store's rename on POSIX file systems.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace core::detail {

// Without this a crash right after the rename can bring back the old
// directory entry (or none at all on a fresh store).
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the data itself is already on disk
  ::fsync(fd);
  ::close(fd);
}

}  // namespace core::detail
