// Starting, waiting for and probing processes on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "core/proc.h"
#include "util/log.h"

extern char** environ;

namespace core::proc {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void throw_errno(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

// Owns a descriptor for the length of a scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What a child needs, prepared before fork: between fork and exec the child
// of a threaded process may only make async-signal-safe calls.
struct ChildPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;  // null: stay where we are
  int out_fd = -1;  // becomes 1
  int err_fd = -1;  // becomes 2
  bool new_session = false;  // else a new process group
};

// Moves a descriptor above the standard three, so that dup2 onto 0..2 in
// the child never clobbers another source (a daemon may run with 0..2 closed).
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

[[noreturn]] void child_fail(int report_fd, int e) {
  while (::write(report_fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the child with fork and exec rather than posix_spawn: glibc's
// posix_spawn leaves its two internal signals ignored in the child, and an
// ignored signal stays ignored across exec. Here every disposition goes back
// to the default, the mask is emptied, stdin is the null device and no other
// descriptor of ours survives the exec. Returns the pid, or -errno when the
// program could not be started.
pid_t start_child(const ChildPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  report[0] = above_std(report[0]);
  report[1] = above_std(report[1]);
  const int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536));
  // _Fork runs no atfork handlers: libraries' handlers are not written for
  // a child of a threaded process that only execs.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  const pid_t pid = ::_Fork();
#else
  const pid_t pid = ::fork();
#endif
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw_errno(e, "fork");
  }
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fail(report[1], errno);
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report[1], errno);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) child_fail(report[1], errno);
    if (null_fd != 0) {
      if (::dup2(null_fd, 0) < 0) child_fail(report[1], errno);
      ::close(null_fd);
    }
    if (::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) child_fail(report[1], errno);
    // Everything else closes at exec; the report pipe stays usable until then.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(plan.program, plan.argv, plan.envp);
    child_fail(report[1], errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -e;
  }
  return pid;
}

// "KEY=VALUE" strings for the child, kept alive with their pointer array.
struct EnvBlock {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char** get(const std::optional<Env>& env) {
    if (!env) return environ;
    for (const auto& [k, v] : *env) storage.push_back(k + "=" + v);
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

std::optional<std::string> env_value(const std::optional<Env>& env, const std::string& name) {
  if (env) {
    const auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  }
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

bool is_executable_file(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Finds a bare program name along the PATH the child will see (as exec
// would); a name with a slash is left to the exec itself.
std::optional<std::string> resolve_program(const std::string& name, const std::optional<Env>& env,
                                           const std::optional<stdfs::path>& cwd) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env_value(env, "PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    stdfs::path candidate = stdfs::path(dir) / name;
    if (candidate.is_relative() && cwd) candidate = *cwd / candidate;
    if (is_executable_file(candidate)) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

std::string missing_text(int e, const std::string& what) { return std::string(std::strerror(e)) + ": '" + what + "'"; }

// Detached children of this process, reaped when found exited so that a
// dead server never lingers as a zombie that signal 0 would call alive.
std::mutex g_detached_mutex;
std::set<pid_t> g_detached;

void reap_detached() {
  std::lock_guard<std::mutex> lock(g_detached_mutex);
  for (auto it = g_detached.begin(); it != g_detached.end();) {
    int status = 0;
    const pid_t r = ::waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD))
      it = g_detached.erase(it);
    else
      ++it;
  }
}

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

Execution execute(const Argv& argv, const ExecOptions& options) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  log_run(argv, options);

  Execution result;
  if (options.cwd && !stdfs::exists(*options.cwd)) {
    result.kind = Execution::Kind::NotFound;
    result.error = missing_text(ENOENT, options.cwd->string());
    return result;
  }
  const auto program = resolve_program(argv[0], options.env, options.cwd);
  if (!program) {
    result.kind = Execution::Kind::NotFound;
    result.error = missing_text(ENOENT, argv[0]);
    return result;
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  Fd out_r(above_std(out_pipe[0])), out_w(above_std(out_pipe[1]));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  Fd err_r(above_std(err_pipe[0])), err_w(above_std(err_pipe[1]));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  EnvBlock envblock;
  const std::string cwd_text = options.cwd ? options.cwd->string() : std::string();
  ChildPlan plan;
  plan.program = program->c_str();
  plan.argv = args.data();
  plan.envp = envblock.get(options.env);
  plan.cwd = options.cwd ? cwd_text.c_str() : nullptr;
  plan.out_fd = out_w.fd;
  plan.err_fd = err_w.fd;
  // A process group of its own, so a time-out or cancellation reaches
  // everything the program started, not just the program.
  plan.new_session = false;
  const pid_t pid = start_child(plan);
  if (pid == -ENOENT) {
    result.kind = Execution::Kind::NotFound;
    const bool cwd_gone = options.cwd && !stdfs::is_directory(*options.cwd);
    result.error = missing_text(ENOENT, cwd_gone ? cwd_text : argv[0]);
    return result;
  }
  if (pid < 0) throw_errno(-pid, "cannot start '" + argv[0] + "'");
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);
  Fd pidfd(pidfd_for(pid));

  TailBuffer out_tail(options.keep), err_tail(options.keep);
  const auto started = Clock::now();
  const auto deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded_seconds(options.timeout)));
  // Once the program has ended, a background job it left behind may hold
  // the pipes open; read what is already there, then stop.
  const auto quiet_after_exit = std::chrono::milliseconds(100);
  const auto max_after_exit = std::chrono::seconds(1);
  const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(options.wait_interval, 0.001)));
  auto next_tick = started + tick;
  bool exited = false;
  int status = 0;
  Clock::time_point exited_at{};
  char buf[65536];

  auto drain = [&](Fd& fd, TailBuffer& tail) -> bool {
    bool got = false;
    while (fd.fd >= 0) {
      const ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        tail.append(std::string_view(buf, static_cast<std::size_t>(n)));
        got = true;
      } else if (n == 0) {
        fd.reset();
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
        break;
      }
    }
    return got;
  };

  for (;;) {
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        // ECHILD: SIGCHLD is ignored process-wide and the kernel reaped it;
        // its status is lost, as it is for every program run that way.
        if (r < 0) status = 0;
        exited = true;
        exited_at = Clock::now();
      }
    }
    const auto now = Clock::now();
    if (exited && ((out_r.fd < 0 && err_r.fd < 0) || now - exited_at >= max_after_exit)) break;
    if (!exited && options.cancel && options.cancel->cancelled()) {
      kill_group(pid);
      ::waitpid(pid, &status, 0);
      result.kind = Execution::Kind::Cancelled;
      return result;
    }
    if (!exited && now >= deadline) {
      kill_group(pid);
      ::waitpid(pid, &status, 0);
      result.kind = Execution::Kind::TimedOut;
      return result;
    }

    if (!exited && options.on_wait && now >= next_tick) {
      options.on_wait(std::chrono::duration<double>(now - started).count());
      next_tick += tick;
    }

    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    const bool watch_pid = !exited && pidfd.fd >= 0;
    if (watch_pid) fds[n++] = {pidfd.fd, POLLIN, 0};

    long long wait_ms;
    if (exited) {
      wait_ms = quiet_after_exit.count();
    } else {
      wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // Without a pollable process handle, or with a cancellation flag to
      // watch, wake up regularly.
      if (!watch_pid) wait_ms = std::min<long long>(wait_ms, 10);
      if (options.cancel) wait_ms = std::min<long long>(wait_ms, 50);
      if (options.on_wait)
        wait_ms = std::min<long long>(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count());
    }
    const int pr = ::poll(fds, n, static_cast<int>(std::max<long long>(wait_ms, 0)));
    if (pr < 0 && errno != EINTR) throw_errno(errno, "poll");
    const bool got_out = drain(out_r, out_tail);
    const bool got_err = drain(err_r, err_tail);
    if (exited && pr == 0 && !got_out && !got_err) break;
  }

  result.kind = Execution::Kind::Exited;
  result.returncode = exit_code(status);
  finish_output(result, out_tail.bytes(), err_tail.bytes(), options);
  return result;
}

int spawn_detached(const Argv& argv, const stdfs::path& cwd, const stdfs::path& log_file,
                   const std::optional<Env>& env) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  reap_detached();
  if (log_file.has_parent_path()) stdfs::create_directories(log_file.parent_path());
  Fd log(above_std(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)));
  if (log.fd < 0) throw_errno(errno, log_file.string());
  if (!stdfs::is_directory(cwd)) throw_errno(ENOENT, cwd.string());
  const auto program = resolve_program(argv[0], env, cwd);
  if (!program) throw_errno(ENOENT, argv[0]);

  util::log::info("proc", "run: {} (cwd={})", display(argv), cwd.string());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  EnvBlock envblock;
  const std::string cwd_text = cwd.string();
  ChildPlan plan;
  plan.program = program->c_str();
  plan.argv = args.data();
  plan.envp = envblock.get(env);
  plan.cwd = cwd_text.c_str();
  plan.out_fd = log.fd;
  plan.err_fd = log.fd;
  // Leader of a new session: it outlives us and no signal meant for our
  // group or terminal reaches it.
  plan.new_session = true;
  const pid_t pid = start_child(plan);
  if (pid < 0) throw_errno(-pid, "cannot start '" + argv[0] + "'");
  std::lock_guard<std::mutex> lock(g_detached_mutex);
  g_detached.insert(pid);
  return static_cast<int>(pid);
}

bool pid_alive(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  reap_detached();
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool kill_pid(long pid) {
  if (!pid_alive(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool port_listening(int port, const std::string& host, double timeout) {
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, std::min<std::size_t>(sizeof addr, found->ai_addrlen));
  ::freeaddrinfo(found);

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return false;
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{sock.fd, POLLOUT, 0};
  const int ms = static_cast<int>(std::max(0.0, timeout * 1000.0));
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

stdfs::path venv_python(const stdfs::path& server_dir) { return server_dir / ".venv" / "bin" / "python"; }

std::string host_python() { return "python"; }

}  // namespace core::proc
