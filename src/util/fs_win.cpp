// Windows half of util/fs. Written against the Win32 API; not built on Linux.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "util/fs.h"

namespace util::fs {

namespace {
// GetLastError codes belong to the system category, not the generic errno one.
[[noreturn]] void throw_last(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}
}  // namespace

std::string read_file(const stdfs::path& path) {
  // Binary mode keeps the bytes exactly, with no CRLF translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_all_fd(int fd, std::string_view data) {
  // Only descriptor 2 maps to standard error; every other value writes to standard output.
  HANDLE h = ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD written = 0;
  // True only when one WriteFile call writes the whole view.
  return ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

// The mode argument is ignored here.
void write_file_atomic(const stdfs::path& path, std::string_view data, int) {
  std::mt19937_64 rng{std::random_device{}()};
  // The temporary sits beside the target with a random 64-bit number in its name, e.g.
  // .b.json.<digits>.tmp; ios::trunc overwrites any existing file of that name.
  const stdfs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(rng()) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
  }
  // MOVEFILE_REPLACE_EXISTING replaces the target in one step; MOVEFILE_WRITE_THROUGH returns only
  // once the move has been flushed to disk.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileW(tmp.c_str());
    throw_last(path.string());
  }
  remove_stale_temps(path, std::chrono::hours(1));
}

void append_whole(const stdfs::path& path, std::string_view data) {
  // With only FILE_APPEND_DATA, every write lands at the end of the file; OPEN_ALWAYS creates the
  // file when missing, and the share flags let others read and append meanwhile.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last(path.string());
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  ::CloseHandle(h);
  if (!ok) throw_last(path.string());
}

FileLock::FileLock(const stdfs::path& target) {
  // The lock lives on a sibling file <target>.lock, opened or created, never on the target itself.
  const stdfs::path lock = target.wstring() + L".lock";
  HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last(lock.string());
  OVERLAPPED ov{};
  // Locks the whole range (MAXDWORD low and high lengths) exclusively, waiting for other holders
  // since LOCKFILE_FAIL_IMMEDIATELY is not given.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    ::CloseHandle(h);
    throw_last(lock.string());
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Does nothing and reports success.
bool restrict_to_owner(const stdfs::path&, bool) { return true; }

bool is_windows() { return true; }

void local_time(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }

void utc_time(std::time_t t, std::tm& out) { ::gmtime_s(&out, &t); }

std::optional<std::string> home_dir(const std::string& user) {
  // Only the current user is supported: a named user gives nullopt, as does an unset USERPROFILE.
  if (!user.empty()) return std::nullopt;
  if (auto p = env("USERPROFILE")) return p;
  return std::nullopt;
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<stdfs::path> which(const std::string& program) {
  wchar_t buf[MAX_PATH];
  const stdfs::path p(program);
  // A null search path uses the system's default search order; .exe is appended when the name has
  // no extension, and the result must fit in MAX_PATH characters.
  if (::SearchPathW(nullptr, p.c_str(), L".exe", MAX_PATH, buf, nullptr)) return stdfs::path(buf);
  return std::nullopt;
}

}  // namespace util::fs
