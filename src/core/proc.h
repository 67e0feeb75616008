#pragma once
// Plain external programs for the stack lifecycle: run to completion with a
// bounded wait and a compact result, start detached with output in a log
// file, probe and end processes, probe local ports. Never through a shell
// unless the caller names the shell itself as the program.
//
// Every child starts with default signal dispositions, an empty signal mask
// and the null device as standard input: the HTTP transport ignores SIGPIPE
// process-wide, and a child must never read our stdio MCP stream.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace core::proc {

using Argv = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Tokens joined by single blanks; a token holding a blank is written in
// double quotes. Nothing else is quoted or escaped.
std::string display(const Argv& argv);

// Runs argv (no shell) and answers the run result mapping:
//   dry run:             executed false, command, cwd (text or null)
//   missing / timed out: executed true, command, success false, error
//   finished:            executed true, command, returncode, success, output
// `output` is stdout then stderr, trimmed, last 4000 characters. The wait is
// bounded by `timeout` seconds (fractions allowed); the child and its process
// group are killed when it runs out or when `cancel` is set. Any start
// failure other than a missing program or working directory throws
// std::system_error.
util::Doc run(const Argv& argv, const std::optional<std::filesystem::path>& cwd = std::nullopt,
              double timeout = 900, bool execute = true, const std::optional<Env>& env = std::nullopt,
              const util::Cancel* cancel = nullptr);

// What one completed (or abandoned) execution looked like, for callers that
// shape their own answer (the gated shell command).
struct Execution {
  enum class Kind { Exited, NotFound, TimedOut, Cancelled };
  Kind kind = Kind::Exited;
  int returncode = 0;  // exit code, or minus the signal number that ended it
  std::string output;  // stdout then stderr, trimmed, cut to the last `keep` characters
  std::string error;  // for NotFound: the OS's description naming the missing file
  // With ExecOptions::separate_streams: each stream on its own, decoded,
  // trimmed and cut like `output`.
  std::string out, err;
};

struct ExecOptions {
  std::optional<std::filesystem::path> cwd;
  std::optional<Env> env;  // absent: inherit ours
  double timeout = 900;  // seconds
  const util::Cancel* cancel = nullptr;
  std::size_t keep = 4000;  // characters of output kept
  bool universal_newlines = false;  // CRLF and lone CR become LF
  // Windows only: the last argument is a command line for `cmd /c`, passed
  // inside one pair of quotes as cmd reads it rather than escaped for the C
  // runtime's argument parser.
  bool windows_shell_line = false;
  // The command as logged; callers whose arguments carry secrets pass their
  // masked form. Absent: display(argv).
  std::optional<std::string> shown;
  bool separate_streams = false;
  // Called every `wait_interval` seconds while the program runs, with the
  // seconds elapsed (progress for long commands).
  std::function<void(double elapsed)> on_wait;
  double wait_interval = 5;
};

// Starts argv in its own process group, captures both streams in bounded
// memory (only what can end up in the kept tail), and waits. Time-out and
// cancellation kill the whole process group.
Execution execute(const Argv& argv, const ExecOptions& options);

// Starts argv in a new session with stdout and stderr appended to log_file
// (parents created) and stdin from the null device; does not wait. Throws
// std::system_error when the log cannot be opened or the program not started.
int spawn_detached(const Argv& argv, const std::filesystem::path& cwd, const std::filesystem::path& log_file,
                   const std::optional<Env>& env = std::nullopt);

// True when a process with this ID exists. A detached child of ours that has
// exited is reaped here, so it is never reported alive.
bool pid_alive(long pid);

// Asks the process to terminate (SIGTERM; on Windows the whole tree,
// forcibly). False when it was not alive or the OS refused. Does not wait.
bool kill_pid(long pid);

// True when an IPv4 TCP connection to host:port is established within
// timeout seconds. Nothing is sent.
bool port_listening(int port, const std::string& host = "127.0.0.1", double timeout = 0.5);

// The interpreter inside a server's virtual environment (not checked).
std::filesystem::path venv_python(const std::filesystem::path& server_dir);

// The plain interpreter command name; never this program's own executable.
std::string host_python();

// Keeps the part of one output stream that can still reach a trimmed tail
// of `keep` characters: at most a bounded window of bytes up to the last
// non-blank byte, plus a bounded run of blanks after it. Memory stays flat
// however much a child prints.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t keep_chars);
  void append(std::string_view bytes);
  // The kept bytes in order (body then trailing blanks).
  std::string bytes() const;

 private:
  std::size_t limit_;
  std::string body_;  // ends with a non-blank byte (or is empty)
  std::string blanks_;  // blanks after the body
};

// stdout then stderr decoded as UTF-8 (bad bytes become U+FFFD), optionally
// with line breaks made LF, trimmed, cut to the last `keep` characters.
std::string combine_output(const std::string& out, const std::string& err, std::size_t keep,
                           bool universal_newlines);

// A wait in seconds kept within what the clocks can count (about 30 years),
// and never negative.
double bounded_seconds(double seconds);

// Fills output (and out/err when asked) of a finished execution.
void finish_output(Execution& result, const std::string& out, const std::string& err, const ExecOptions& options);

// The line logged for an execution: "run: <shown or display(argv)>" plus the
// working directory when there is one.
void log_run(const Argv& argv, const ExecOptions& options);

}  // namespace core::proc
