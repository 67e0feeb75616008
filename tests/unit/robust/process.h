#pragma once
// The real binary as a long-lived child whose standard error goes to a file,
// so that a chatty server never blocks on a full pipe nobody reads.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace robust {

class Process {
 public:
  // Starts argv with extra environment variables; stdin is the null device.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string err_text() const;
  // Waits until standard error matches `pattern`; its first group.
  std::optional<std::string> wait_stderr(const std::string& pattern,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool alive();
  // Sends the signal and waits; the exit status (128+signal when killed).
  std::optional<int> stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  std::filesystem::path err_;
  std::optional<int> status_;
};

// The resident memory of a process in kB, or -1.
long vm_rss_kb(pid_t pid);

}  // namespace robust
