/*
 * Provides POSIX-based test helpers: scoped environment variables, temporary directories that
 * clean up in their destructors, whole-file text reads and writes, and a child-process runner.
 * run_program forks, connects the child's standard streams to three pipes and execs without a
 * shell. The parent then uses poll on its pipe ends until both output pipes reach end of file, and
 * reaps the child afterwards. The path helpers prefer environment variables over build-time
 * defaults, and install_sim_build fills a directory with links to the simulator.
 */
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is captured before any change, so the destructor can tell a variable that was
  // unset (old_ empty) from one that was set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
  // mkdtemp rewrites the trailing six X characters in place, which is why the template is kept in
  // a mutable std::string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make directories read-only on purpose; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Errors go into ec instead of throwing, because a destructor must not throw; a failed removal
  // just leaves the directory behind.
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProcResult run_program(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env, const std::optional<std::filesystem::path>& cwd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Closing every original pipe end in the child, in_pipe[1] above all, lets its standard input
    // reach end of file once the parent closes its own copy.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // A failed chdir and a failed exec both exit with 127, so the parent cannot tell them apart by
    // status.
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcResult r;
  std::size_t written = 0;
  // Empty input closes the write end at once, so the child reads end of file on its first read.
  if (input.empty()) ::close(in_pipe[1]);
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  bool in_open = !input.empty(), out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_open) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_pipe[1]) {
        // Non-blocking writes let input go out in pieces while the output pipes are still drained,
        // so neither side stalls on a full pipe. written is the offset: a 200000-byte input may
        // take several writes, until written equals input.size().
        const ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          ::close(in_pipe[1]);
          in_open = false;
        }
        continue;
      }
      char buf[8192];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      // End of file or a read error retires that output; the loop ends only when both standard
      // output and standard error are closed.
      if (n <= 0) {
        ::close(p.fd);
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      } else {
        (p.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (in_open) ::close(in_pipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit yields its code and a death by signal yields 128 plus the signal number, so
  // SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::filesystem::path install_sim_build(const std::filesystem::path& root, const std::string& version,
                                        const std::vector<std::string>& programs, bool in_bin) {
  const std::string sim = sim_bin();
  const auto dir = in_bin ? root / version / "bin" : root / version;
  std::filesystem::create_directories(dir);
  // create_symlink throws if a link already exists, so installing the same version twice under one
  // root fails.
  for (const auto& p : programs) std::filesystem::create_symlink(sim, dir / p);
  return dir;
}

std::string quorvel_bin() {
  if (const char* b = std::getenv("QUORVEL_BIN")) return b;
  return QUORVEL_BIN_DEFAULT;
}

std::string sim_bin() {
  if (const char* b = std::getenv("QUORVEL_SIM")) return b;
#ifdef QUORVEL_SIM_DEFAULT
  return QUORVEL_SIM_DEFAULT;
#else
  throw std::runtime_error("the platform simulator is not built");
#endif
}

std::filesystem::path source_dir() {
  const char* s = std::getenv("QUORVEL_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(QUORVEL_SOURCE_DIR);
}

}  // namespace testing_support
