/*
 * Starts a child program with standard input from /dev/null and both standard output and standard
 * error going to one truncated file, so tests can poll that file with a regex and later signal or
 * reap the child. The parent keeps only the pid and, once waitpid has collected the child, its
 * exit status in status_. alive() does that collecting without blocking, stop() builds on it, and
 * the destructor SIGKILLs and reaps only a child whose status was never collected. vm_rss_kb reads
 * the resident size from /proc.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/support.h"

extern char** environ;

namespace robust {

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file,
                 const std::map<std::string, std::string>& env)
    : err_(stderr_file) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // In the parent pid_ is the child's pid, or -1 if fork failed; the destructor checks pid_ > 0,
  // so a failed fork leaves nothing to kill.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(err, 1);  // the HTTP transport writes nothing to standard output
    ::dup2(err, 2);
    // The signal mask is inherited across execve, so a signal blocked in the parent would stay
    // blocked in the child and the SIGTERM from stop() could be left pending.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve needs null-terminated pointer arrays and does no PATH search, so argv[0] must be a
    // path; if it fails, _exit(127) ends the child without running the parent's exit handlers.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Process::err_text() const {
  std::error_code ec;
  // Before the child has created the file this returns an empty string instead of failing.
  if (!std::filesystem::exists(err_, ec)) return "";
  return testing_support::read_text(err_);
}

std::optional<std::string> Process::wait_stderr(const std::string& pattern, std::chrono::milliseconds limit) const {
  const std::regex re(pattern);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string t = err_text();
    std::smatch m;
    // With a capture group the first group is returned, otherwise the whole match; for example
    // "port (\\d+)" on "port 8080" gives "8080".
    if (std::regex_search(t, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool Process::alive() {
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // A normal exit keeps its code, a signal becomes 128 plus its number, so SIGTERM (15) gives
    // 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::stop(int sig, std::chrono::milliseconds limit) {
  if (!alive()) return status_;
  ::kill(pid_, sig);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive()) {
    // On timeout the child is left running, and the destructor later kills it.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

long vm_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace robust
