/*
 * Forks and execs a program with its standard input, output and error connected to pipes that the
 * parent keeps, so a test can write to it, read what it prints, signal it and collect its exit
 * status. Output read so far builds up in out_text_ and err_text_. wait_stdout and wait_stderr
 * block on one stream until some text appears, while wait polls for the exit and drains both
 * streams in between. The destructor kills and reaps a child whose status was never collected,
 * then closes whatever pipe ends remain. Copying is deleted because the object owns the pid and
 * the descriptors.
 */
#pragma once
// A running mcp-quorvel whose standard streams the test holds: for the
// cases that need the server alive while the test talks to it or signals it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mcp_test {

class Child {
 public:
  // argv[0] goes to execv as a path, with no search of PATH; if the exec fails, the child exits
  // with 127, which wait() then reports.
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child closes all six original descriptors after the dup2 calls; if it kept in[1], its
    // stdin would never reach EOF after close_stdin.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      // fork and exec both keep the signal mask, so it is cleared here to let signals from
      // signal() reach the program.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // A set status_ means wait() already reaped the child, so there is nothing left to kill.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Loops because write may take only part of the buffer; a failed or zero-byte write throws.
  void write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(in_, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    ::close(in_);
    // Set to -1 so the destructor does not close it again.
    in_ = -1;
  }
  // Reads standard error until it contains `needle`; the text read so far.
  std::optional<std::string> wait_stderr(const std::string& needle,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Text builds up across calls, so a needle seen by an earlier wait returns at once; nullopt on
    // timeout or EOF.
    return wait_for(err_, err_text_, needle, limit);
  }
  std::optional<std::string> wait_stdout(const std::string& needle,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for(out_, out_text_, needle, limit);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the exit; the status (128+signal when killed), or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      // WNOHANG keeps the loop polling every 5 ms instead of blocking; a child killed by SIGTERM
      // (15) is reported as 143.
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      // Draining between polls keeps a child that is blocked on a full output pipe able to go on
      // and exit.
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Picks up anything written just before the exit.
    drain();
    return status_;
  }
  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads only what is ready now (poll timeout 0) from both streams, stopping at EOF or an error.
  void drain() {
    for (auto [fd, text] : {std::pair{out_, &out_text_}, std::pair{err_, &err_text_}}) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  std::optional<std::string> wait_for(int fd, std::string& text, const std::string& needle,
                                      std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
      // The remaining time is worked out again on each pass, so a limit of 10 s holds however many
      // reads it took.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or error loops back, and the check above then ends the wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // EOF means the stream can bring no more text, so the wait gives up before the limit.
      if (n <= 0) return std::nullopt;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // Set once the child is reaped; it also tells the destructor not to kill.
  std::optional<int> status_;
  std::string out_text_, err_text_;
};

}  // namespace mcp_test
