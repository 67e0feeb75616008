/*
 * Lets the test program act as a writer of its own. start_writer re-executes the running binary
 * with QUORVEL_ROBUST_* variables describing the job, with its standard output joined to a pipe. A
 * static initializer in the child sees those variables and runs run_writer before any test starts.
 * The writer rewrites the secret store, the connector config and the export config under one root,
 * printing a report line after each completed write. read_reports drains the pipe to end of file,
 * so a caller can compare what was reported with what is on disk.
 */
#include "writer.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/connector_config.h"
#include "core/secrets.h"
#include "core/service_configs.h"
#include "util/fs.h"

// Read by start_writer, which copies the current environment into the child's.
extern char** environ;

namespace robust {

std::string password_of(long n) { return "pw-" + std::to_string(n); }
std::string address_of(long n) { return "http://127.0.0.1:" + std::to_string(n); }
std::string export_of(long n) { return "/exports/" + std::to_string(n); }

namespace {

// Emits one line such as "s 12\n" on standard output, which start_writer joins to the report pipe.
void report(char kind, long n) {
  const std::string line = std::string(1, kind) + ' ' + std::to_string(n) + '\n';
  util::fs::write_all_fd(1, line);
}

[[noreturn]] void run_writer(std::string_view mode) {
  const Files files{std::getenv("QUORVEL_ROBUST_ROOT")};
  const long start = std::atol(std::getenv("QUORVEL_ROBUST_START"));
  const core::SecretStore store(files.store(), "env");
  namespace cc = core::connector_config;
  namespace sc = core::service_configs;
  try {
    if (mode == "loop") {
      // Never ends by itself: the writer leaves only when killed, or when a write throws and it
      // exits with 3. Each report follows its write's return, so every reported number was fully
      // written.
      for (long n = start;; ++n) {
        store.set("p", {{"note", std::to_string(n)}, {"ib_password", password_of(n)}});
        report('s', n);
        cc::upsert_server(files.connector(), "srv", address_of(n));
        report('c', n);
        sc::upsert_onec_config(files.onec_configs(), "x", export_of(n));
        report('o', n);
      }
    }
    // Reached only when mode is not "loop". With id "w", start 100 and count 2, it writes entries
    // w-0 and w-1 holding pw-100 and pw-101 and the matching addresses and exports.
    const std::string id = std::getenv("QUORVEL_ROBUST_ID");
    const long count = std::atol(std::getenv("QUORVEL_ROBUST_COUNT"));
    for (long k = 0; k < count; ++k) {
      const std::string name = id + "-" + std::to_string(k);
      store.set(name, {{"ib_password", password_of(start + k)}});
      cc::upsert_server(files.connector(), name, address_of(start + k));
      sc::upsert_onec_config(files.onec_configs(), name, export_of(start + k));
    }
  } catch (const std::exception& e) {
    util::fs::write_all_fd(2, std::string("writer failed: ") + e.what() + "\n");
    // _Exit skips destructors and atexit handlers; status 3 tells a failed writer from one that
    // finished with 0.
    std::_Exit(3);
  }
  std::_Exit(0);
}

// Runs before the test framework when this program was started as a writer.
const bool g_is_writer = [] {
  // Runs during static initialization, and run_writer never returns, so a writer process never
  // reaches the test framework.
  if (const char* mode = std::getenv("QUORVEL_ROBUST_WRITER")) run_writer(mode);
  return false;
}();

}  // namespace

Writer start_writer(const std::string& mode, const Files& files, long start, const std::string& id, long count) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("QUORVEL_ROBUST_", 0) != 0) env.emplace_back(*e);
  env.push_back("QUORVEL_ROBUST_WRITER=" + mode);
  env.push_back("QUORVEL_ROBUST_ROOT=" + files.root.string());
  env.push_back("QUORVEL_ROBUST_START=" + std::to_string(start));
  env.push_back("QUORVEL_ROBUST_ID=" + id);
  env.push_back("QUORVEL_ROBUST_COUNT=" + std::to_string(count));
  std::vector<char*> envp;
  // envp points into env's strings, which stay alive until posix_spawn has used them.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  // On failure the returned Writer keeps pid -1 and reports -1.
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, fd 1 becomes the pipe's write end and both original pipe descriptors are closed,
  // so its stdout is the only write end it holds.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent has already closed its write end; without that, read_reports would never see end of
  // file.
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  return Writer{pid, fds[0]};
}

// Takes ownership of fd and closes it. Reads until end of file or error, retrying reads
// interrupted by a signal. Only newline-terminated text becomes a line: "s 1\nc 1\no" yields "s 1"
// and "c 1", dropping the partial report a killed writer may leave.
std::vector<std::string> read_reports(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(all.substr(at, nl - at));
  return lines;
}

}  // namespace robust
