// Starting, waiting for and probing processes on Windows. Children run in a
// job object so that a time-out or cancellation ends everything they
// started; their standard input is the NUL device and they inherit only the
// handles named for them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cwctype>
#include <system_error>
#include <thread>

#include "core/proc.h"
#include "util/log.h"

namespace core::proc {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Two passes: the first call, given no buffer, returns how many UTF-16 units the text needs, and
// the second fills a string of exactly that size. Empty input returns at once, so a zero length is
// never handed to the conversion.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// FormatMessageW allocates the buffer itself, and it is released with LocalFree. When no message
// text is found, the result falls back to "error <code>".
std::string os_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) ::LocalFree(buf);
  // Trailing line breaks, spaces and full stops are stripped so that execute can follow the text
  // with ": '<name>'". A message ending in a full stop, CR and LF loses all three.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return narrow(text);
}

[[noreturn]] void throw_win(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// Owns one handle and closes it on destruction; copying is forbidden so it is closed once.
// INVALID_HANDLE_VALUE, which CreateFileW returns on failure, is stored as null, so callers test h
// against null whichever convention the creating function uses.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

// One argument quoted the way the C runtime splits a command line.
std::wstring quote_arg(const std::wstring& arg) {
  // A non-empty argument without space, tab, newline, vertical tab or quote passes through as it
  // is. An empty one must still be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += arg[i];
    }
  }
  return out + L"\"";
}

std::wstring command_line(const Argv& argv, bool shell_line) {
  std::wstring out;
  // With shell_line and more than one argument, the last one is not escaped but only wrapped in
  // double quotes, so its text reaches the program verbatim: {cmd, /c, dir x} gives cmd /c "dir
  // x".
  const std::size_t quoted = shell_line && argv.size() > 1 ? argv.size() - 1 : argv.size();
  for (std::size_t i = 0; i < quoted; ++i) {
    if (i) out += L' ';
    out += quote_arg(widen(argv[i]));
  }
  if (quoted < argv.size()) out += L" \"" + widen(argv.back()) + L"\"";
  return out;
}

// A Unicode environment block sorted by name without regard to case, as
// CreateProcess expects; null when the child inherits ours.
std::wstring env_block(const std::optional<Env>& env) {
  // With no Env the result is an empty string, which start passes as a null environment so the
  // child inherits ours. Otherwise each name=value entry ends in a NUL, and one more NUL ends the
  // block.
  if (!env) return {};
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : *env) entries.push_back(widen(k) + L"=" + widen(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  block += L'\0';
  return block;
}

HANDLE open_null_input() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Starts the child with exactly the given handles inheritable into it.
PROCESS_INFORMATION start(const Argv& argv, const std::optional<stdfs::path>& cwd, const std::optional<Env>& env,
                          HANDLE in, HANDLE out, HANDLE err, DWORD flags, bool shell_line, DWORD* failure) {
  std::wstring cmd = command_line(argv, shell_line);
  std::wstring block = env_block(env);
  const std::wstring dir = cwd ? cwd->wstring() : std::wstring();

  HANDLE inherit[3] = {in, out, err};
  const DWORD count = out == err ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) throw_win(::GetLastError(), "process attributes");
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE), nullptr,
                              nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // No application name is given, so the program is the first token of cmd, searched for by
  // CreateProcessW; cmd must be writable because the call may change it. An empty block or
  // directory becomes null, meaning ours is inherited.
  const BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                   flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                   block.empty() ? nullptr : block.data(), dir.empty() ? nullptr : dir.c_str(),
                                   &si.StartupInfo, &pi);
  *failure = ok ? 0 : ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  // Failure comes back through failure rather than as an exception, so callers can tell a missing
  // program from other errors; on failure pi stays zeroed.
  return pi;
}

bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
         code == ERROR_INVALID_NAME;
}

}  // namespace

Execution execute(const Argv& argv, const ExecOptions& options) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  log_run(argv, options);

  Execution result;
  // The working directory is checked first so the message names the directory; left to
  // CreateProcessW, the same code would be reported against the program name.
  if (options.cwd && !stdfs::is_directory(*options.cwd)) {
    result.kind = Execution::Kind::NotFound;
    result.error = os_text(ERROR_DIRECTORY) + ": '" + options.cwd->string() + "'";
    return result;
  }

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r_raw = nullptr, out_w_raw = nullptr, err_r_raw = nullptr, err_w_raw = nullptr;
  // Both pipes are created inheritable, then their read ends are made non-inheritable, so only the
  // write ends can reach the child.
  if (!::CreatePipe(&out_r_raw, &out_w_raw, &sa, 0)) throw_win(::GetLastError(), "pipe");
  Handle out_r(out_r_raw), out_w(out_w_raw);
  if (!::CreatePipe(&err_r_raw, &err_w_raw, &sa, 0)) throw_win(::GetLastError(), "pipe");
  Handle err_r(err_r_raw), err_w(err_w_raw);
  ::SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  Handle null_in(open_null_input());
  if (!null_in.h) throw_win(::GetLastError(), "NUL");

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) throw_win(::GetLastError(), "job object");

  DWORD failure = 0;
  PROCESS_INFORMATION pi = start(argv, options.cwd, options.env, null_in.h, out_w.h, err_w.h,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW, options.windows_shell_line, &failure);
  if (failure) {
    if (is_missing(failure)) {
      result.kind = Execution::Kind::NotFound;
      result.error = os_text(failure) + ": '" + argv[0] + "'";
      return result;
    }
    throw_win(failure, "cannot start '" + argv[0] + "'");
  }
  // The child was created suspended and is joined to the job before its thread resumes, so
  // anything it starts is already inside the job when TerminateJobObject runs.
  Handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);
  // The parent's copies of the write ends are closed now that the child holds its own; otherwise
  // ReadFile would never see end of file after the child exits.
  out_w.reset();
  err_w.reset();

  TailBuffer out_tail(options.keep), err_tail(options.keep);
  // One blocking reader per pipe. Each keeps a real handle to its own thread
  // so that a read can be cancelled when a program leaves something behind
  // that holds the pipe open.
  struct Reader {
    HANDLE pipe;
    TailBuffer* tail;
    std::atomic<bool> done{false};
    // GetCurrentThread gives only a pseudo-handle that means the calling thread, so each reader
    // stores a duplicated real handle that finish_readers can pass to CancelSynchronousIo.
    std::atomic<HANDLE> self{nullptr};
    std::thread thread;
  };
  Reader readers[2];
  readers[0].pipe = out_r.h;
  readers[0].tail = &out_tail;
  readers[1].pipe = err_r.h;
  readers[1].tail = &err_tail;
  for (Reader& r : readers) {
    r.thread = std::thread([&r] {
      HANDLE me = nullptr;
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &me, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
      r.self.store(me);
      char buf[65536];
      DWORD n = 0;
      while (::ReadFile(r.pipe, buf, sizeof buf, &n, nullptr) && n > 0) r.tail->append(std::string_view(buf, n));
      r.done.store(true);
    });
  }
  // Waits for both readers together for at most grace, measured from one start time. It then
  // cancels any read still blocked, as when a descendant keeps a write end open. Cancelling
  // repeats every 10 ms because the handle may not be stored yet, or the cancel may land before
  // the next read starts.
  auto finish_readers = [&](std::chrono::milliseconds grace) {
    const auto until = Clock::now() + grace;
    for (Reader& r : readers) {
      while (!r.done.load() && Clock::now() < until) ::Sleep(10);
      while (!r.done.load()) {
        if (HANDLE h = r.self.load()) ::CancelSynchronousIo(h);
        ::Sleep(10);
      }
      r.thread.join();
      if (HANDLE h = r.self.load()) ::CloseHandle(h);
    }
  };

  const auto started = Clock::now();
  const auto deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded_seconds(options.timeout)));
  const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(options.wait_interval, 0.001)));
  auto next_tick = started + tick;
  for (;;) {
    const auto now = Clock::now();
    if (options.on_wait && now >= next_tick) {
      options.on_wait(std::chrono::duration<double>(now - started).count());
      next_tick += tick;
    }
    // The wait is rounded up to whole milliseconds so it does not end just short of the deadline.
    // It is cut to 50 ms when a cancel object is given, and to the next tick when on_wait is set.
    // Example: with the deadline 1200.3 ms away, a cancel object and a tick due in 20 ms, the wait
    // is min(1201, 50, 20) = 20.
    long long wait_ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    if (options.cancel) wait_ms = std::min<long long>(wait_ms, 50);
    if (options.on_wait)
      wait_ms = std::min<long long>(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count());
    // Capping at INT_MAX keeps a very long timeout from reaching INFINITE or wrapping when it is
    // narrowed to DWORD.
    const DWORD w = ::WaitForSingleObject(process.h, static_cast<DWORD>(std::min<long long>(wait_ms, INT_MAX)));
    if (w == WAIT_OBJECT_0) break;
    const bool cancelled = options.cancel && options.cancel->cancelled();
    // Terminating the job ends the child and everything it started; the wait makes that exit final
    // before the readers are drained. The result carries only its kind, with no exit code or
    // output.
    if (cancelled || Clock::now() >= deadline) {
      ::TerminateJobObject(job.h, 1);
      ::WaitForSingleObject(process.h, INFINITE);
      finish_readers(std::chrono::milliseconds(1000));
      result.kind = cancelled ? Execution::Kind::Cancelled : Execution::Kind::TimedOut;
      return result;
    }
  }
  finish_readers(std::chrono::milliseconds(1000));
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.kind = Execution::Kind::Exited;
  result.returncode = static_cast<int>(code);
  finish_output(result, out_tail.bytes(), err_tail.bytes(), options);
  return result;
}

// The log file is opened for appending with shared access and becomes both standard output and
// standard error. No job is created, so the child outlives this process, and closing its handles
// does not stop it. Returns the process id.
int spawn_detached(const Argv& argv, const stdfs::path& cwd, const stdfs::path& log_file,
                   const std::optional<Env>& env) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  if (log_file.has_parent_path()) stdfs::create_directories(log_file.parent_path());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle log(::CreateFileW(log_file.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.h) throw_win(::GetLastError(), log_file.string());
  Handle null_in(open_null_input());
  if (!null_in.h) throw_win(::GetLastError(), "NUL");
  util::log::info("proc", "run: {} (cwd={})", display(argv), cwd.string());
  DWORD failure = 0;
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP: no console of ours, and no
  // Ctrl+C meant for us.
  PROCESS_INFORMATION pi =
      start(argv, cwd, env, null_in.h, log.h, log.h, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, false, &failure);
  if (failure) throw_win(failure, "cannot start '" + argv[0] + "'");
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

// Runs tasklist filtered to the pid, without the header line. The pid counts as alive when the
// command exits and its output contains the pid's digits.
bool pid_alive(long pid) {
  if (pid <= 0) return false;
  ExecOptions options;
  options.timeout = 30;
  const Execution r = execute({"tasklist", "/FI", "PID eq " + std::to_string(pid), "/NH"}, options);
  return r.kind == Execution::Kind::Exited && r.output.find(std::to_string(pid)) != std::string::npos;
}

// taskkill /T ends the process tree and /F forces it; its outcome is not examined, so true means
// only that the pid looked alive beforehand.
bool kill_pid(long pid) {
  if (!pid_alive(pid)) return false;
  ExecOptions options;
  options.timeout = 30;
  execute({"taskkill", "/PID", std::to_string(pid), "/T", "/F"}, options);
  return true;
}

bool port_listening(int port, const std::string& host, double timeout) {
  if (port <= 0 || port > 65535) return false;
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, std::min<std::size_t>(sizeof addr, found->ai_addrlen));
  ::freeaddrinfo(found);

  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  // The socket is non-blocking, so connect normally reports WSAEWOULDBLOCK and select decides:
  // writable means connected, while appearing in the failed set means refused.
  bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // The timeout in seconds becomes microseconds, split for timeval: 1.5 gives 1500000, so {1,
    // 500000}. A negative timeout becomes 0, and select only polls.
    const long us = static_cast<long>(std::max(0.0, timeout) * 1e6);
    timeval tv{us / 1000000, us % 1000000};
    connected = ::select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable);
  }
  ::closesocket(s);
  return connected;
}

stdfs::path venv_python(const stdfs::path& server_dir) { return server_dir / ".venv" / "Scripts" / "python.exe"; }

std::string host_python() { return "python.exe"; }

}  // namespace core::proc
