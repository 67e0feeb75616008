#pragma once
// File-system helpers with the guarantees the rest of the system relies on:
// whole-file atomic replacement, single-write appends, advisory locks on a
// sibling lock file. The OS-specific halves live in fs_posix.cpp / fs_win.cpp.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace util::fs {

namespace stdfs = std::filesystem;

// Reads a whole file; throws std::system_error with the OS's text.
std::string read_file(const stdfs::path& path);

// Writes data to a unique temporary sibling, flushes it and renames it over
// path, so readers see the old file or the new one, never a torn one.
// mode applies to the new file where the OS supports it.
// Temporaries of earlier writes that were killed before their rename (older
// than an hour) are removed afterwards.
void write_file_atomic(const stdfs::path& path, std::string_view data, int mode = 0644);

// Removes the temporaries write_file_atomic left beside path that are older
// than older_than; younger ones may belong to a write still going on.
void remove_stale_temps(const stdfs::path& path, std::chrono::seconds older_than);

// Appends data with one write() on a file opened for appending (created with
// mode 0644 when missing). Throws std::system_error on failure.
void append_whole(const stdfs::path& path, std::string_view data);

// Writes all of data to an open descriptor, retrying short writes.
bool write_all_fd(int fd, std::string_view data);

// An exclusive advisory lock on `<path>.lock`, held until destruction. Used
// around read-modify-write of shared files so concurrent writers (threads or
// processes) lose no update.
class FileLock {
 public:
  explicit FileLock(const stdfs::path& target);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_ = -1;
};

// Restricts a directory (or file) to its owner; false when the OS refused.
bool restrict_to_owner(const stdfs::path& path, bool directory);

// True on Windows builds.
bool is_windows();

// Thread-safe localtime and gmtime.
void local_time(std::time_t t, std::tm& out);
void utc_time(std::time_t t, std::tm& out);

// Home directory of the current user, or of the named user ("" = current).
std::optional<std::string> home_dir(const std::string& user = "");

// An environment variable, or nullopt when unset.
std::optional<std::string> env(const std::string& name);

// Searches PATH for an executable program name.
std::optional<stdfs::path> which(const std::string& program);

}  // namespace util::fs
