#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/scrub.h"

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

namespace {

// File systems whose files other machines change too: the kernel hears of
// none of those changes, so there every ask has to look at the files.
bool shared_with_other_hosts(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return true;  // cannot tell: look every time
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE (sshfs, network and cluster file systems)
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9P
      return true;
    default:
      return false;
  }
}

}  // namespace

// The kernel queues a notice while the change is being made, so a read that
// finds the queue empty proves that no change finished before it. Each file
// is watched itself (a write through another link to it) and through the
// directory that holds it (replacement, creation, removal); a directory not
// there yet is watched through its nearest existing ancestor. Directories on
// a file system shared with other hosts are not watched: every ask says yes.
struct ChangeWatch::Impl {
  std::vector<std::filesystem::path> files;
  int fd = -1;  // open for the watch's whole life, so that quiet() may look at it any time
  bool given_up = false;  // watching cannot work: every ask says yes
  std::atomic<bool> armed{false};  // false: the next ask says yes and places the watches
  std::set<int> watches;

  static constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  static constexpr std::uint32_t kDirEvents = kFileEvents | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

  // Watches what the files are now; false when the kernel refused one (its
  // limit on watches) or a directory is shared with other hosts.
  bool arm() {
    std::set<int> now;
    for (const auto& file : files) {
      if (const int wd = ::inotify_add_watch(fd, file.c_str(), kFileEvents); wd >= 0)
        now.insert(wd);
      else if (errno != ENOENT && errno != ENOTDIR)
        return false;
      for (auto dir = file.parent_path();; dir = dir.parent_path()) {
        if (const int wd = ::inotify_add_watch(fd, dir.c_str(), kDirEvents | IN_ONLYDIR); wd >= 0) {
          now.insert(wd);
          if (shared_with_other_hosts(dir)) return false;
          break;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (dir == dir.parent_path()) break;
      }
    }
    // Dropping a watch queues one last notice for it: one more yes, after
    // which the set is the same and nothing is dropped again.
    for (const int wd : watches)
      if (!now.count(wd)) ::inotify_rm_watch(fd, wd);
    watches = std::move(now);
    return true;
  }

  // True when a notice was waiting (or the queue cannot be read).
  bool drain() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return any;
      return true;
    }
  }
};

ChangeWatch::ChangeWatch(std::vector<std::filesystem::path> files) : impl_(std::make_unique<Impl>()) {
  impl_->files = std::move(files);
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

ChangeWatch::~ChangeWatch() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool ChangeWatch::maybe_changed() {
  Impl& i = *impl_;
  if (i.fd < 0 || i.given_up) return true;
  if (i.armed && !i.drain()) return false;
  // First ask, or something moved: the files or their directories may be new
  // inodes now.
  i.armed = false;
  if (i.arm()) {
    i.armed = true;
  } else {
    i.given_up = true;
    for (const int wd : i.watches) ::inotify_rm_watch(i.fd, wd);
    i.watches.clear();
  }
  return true;
}

bool ChangeWatch::quiet() const {
  const Impl& i = *impl_;
  if (!i.armed) return false;
  pollfd p{i.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace core::scrub::detail
