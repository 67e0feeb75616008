/*
 * POSIX implementations of the util::fs helpers: whole-file reads, durable atomic replacement,
 * single-write appends, exclusive advisory locks, owner-only permissions, time conversion, and
 * home directory, environment and PATH lookups. Failures of open, read, fsync, rename and flock
 * surface as std::system_error carrying the saved errno and the path involved, while write_all_fd,
 * restrict_to_owner and the lookups report failure through their return values. write_file_atomic
 * builds on random_suffix and write_all_fd, and calls remove_stale_temps only after a successful
 * rename.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include "util/fs.h"

namespace util::fs {

namespace {
// The error code is taken by the caller right after the failing call: building
// the message may allocate, and nothing promises errno survives that.
[[noreturn]] void throw_errno(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Ten characters drawn from 36 letters and digits, using a generator seeded once per thread, so
// threads never share generator state.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof alphabet - 1 leaves out the terminating NUL, so indices run from 0 to 35.
  for (int i = 0; i < 10; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}
}  // namespace

std::string read_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw_errno(e, path.string());
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupting the read is retried rather than treated as failure; otherwise errno
      // is saved before close can change it.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path.string());
    }
    // Zero means end of file; an empty file yields an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Loops because write may accept only part of the buffer: each partial write drops the accepted
// prefix and the rest is retried. Returns false on the first non-EINTR error, leaving errno for
// the caller; an empty view returns true without writing.
bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_file_atomic(const stdfs::path& path, std::string_view data, int mode) {
  // The temporary sits in the target's directory so the final rename stays on one file system; for
  // a/b.json it is a/.b.json.<ten chars>.tmp.
  const stdfs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
  // O_EXCL fails rather than reuse an existing file of that name, so two writers never share a
  // temporary.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    throw_errno(e, tmp.string());
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  // fsync before the rename means the name is only switched to data already flushed to disk; any
  // failure removes the temporary.
  if (!write_all_fd(fd, data) || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), tmp.string());
  }
  ::close(fd);
  // rename replaces an existing target in one step, so readers see the old file or the new one,
  // never a partial one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), path.string());
  }
  // Reached only after a successful replace, with a one-hour age.
  remove_stale_temps(path, std::chrono::hours(1));
}

void append_whole(const stdfs::path& path, std::string_view data) {
  // O_CREAT lets the first append create the file, mode 0644 before the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    throw_errno(e, path.string());
  }
  // One write() of the whole record: O_APPEND makes it land at the end in one
  // piece even with other writers appending at the same time.
  const ssize_t n = ::write(fd, data.data(), data.size());
  // errno is saved before close can change it.
  const int e = errno;
  ::close(fd);
  if (n < 0) throw std::system_error(e, std::generic_category(), path.string());
  // A partial write is reported as EIO rather than finished with a second write, which could
  // interleave with another appender's record.
  if (static_cast<std::size_t>(n) != data.size())
    throw std::system_error(EIO, std::generic_category(), path.string());
}

// Locks a sibling file named <target>.lock, created with mode 0600 if missing and left in place
// afterwards; the target itself is never opened, and the constructor blocks until other holders
// release the lock.
FileLock::FileLock(const stdfs::path& target) {
  const stdfs::path lock = target.string() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    throw_errno(e, lock.string());
  }
  // Waiting resumes after signals; any other failure closes the descriptor and throws, so a
  // constructed FileLock holds the lock.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), lock.string());
    }
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

bool restrict_to_owner(const stdfs::path& path, bool directory) {
  // 0700 keeps a directory enterable by its owner, 0600 suits files; false when chmod fails, with
  // errno set.
  return ::chmod(path.c_str(), directory ? 0700 : 0600) == 0;
}

bool is_windows() { return false; }

// The reentrant forms fill the caller's tm rather than a shared static buffer, so concurrent
// callers do not clobber each other.
void local_time(std::time_t t, std::tm& out) { ::localtime_r(&t, &out); }

void utc_time(std::time_t t, std::tm& out) { ::gmtime_r(&t, &out); }

// For the current user a non-empty HOME wins; otherwise, and for any named user, the password
// database is asked.
std::optional<std::string> home_dir(const std::string& user) {
  if (user.empty()) {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  }
  // If the entry's strings need more than 16384 bytes, the lookup fails and result stays null,
  // giving nullopt.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (user.empty())
    ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  else
    ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result);
  // result is null both when no such user exists and when the lookup fails.
  if (!result || !result->pw_dir) return std::nullopt;
  return std::string(result->pw_dir);
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<stdfs::path> which(const std::string& program) {
  // A name containing a slash is checked as given rather than searched for, as shells do.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return stdfs::path(program);
    return std::nullopt;
  }
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // <= lets the loop visit an empty last entry: PATH "/bin:" checks /bin and then ".", an empty
  // entry meaning the current directory.
  while (start <= path->size()) {
    auto end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    const std::string dir = path->substr(start, end - start);
    const stdfs::path candidate = stdfs::path(dir.empty() ? "." : dir) / program;
    struct stat st {};
    // Requires a regular executable file, so a directory of the same name with execute permission
    // is skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace util::fs
