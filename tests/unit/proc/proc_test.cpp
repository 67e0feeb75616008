// Process helpers against real child processes and real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/proc.h"
#include "support/support.h"
#include "util/cancel.h"

namespace proc = core::proc;
namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Wraps the string in single quotes so the shell reads a path containing blanks as one word;
// quotes inside the string are not escaped, so it is used only on the temporary pid-file path.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// True when the process is gone or only a zombie waiting for its reaper.
bool gone(long pid) {
  // A missing /proc/<pid>/stat means the pid no longer exists, which counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold ')' or blanks, so the state letter is taken
  // two places after the last ')'. For example, in "123 (sleep) Z ..." the ')' is at index 10 and
  // the 'Z' is at 12.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5000ms) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Returns the one line that starts with "key:", without its newline, or "" when the key is absent.
// On a last line with no newline, find gives npos and substr clamps to the end of the text.
std::string status_lines(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

// Only tokens holding a space are double-quoted. A tab and embedded double quotes are left as they
// are. An empty token still adds its separator ("x  y"). An empty argv gives "".
TEST(Display, QuotesOnlyTokensWithABlank) {
  const std::vector<std::pair<proc::Argv, std::string>> cases = {
      {{"a b", "c"}, "\"a b\" c"},
      {{"git", "clone", "--", "https://h/r.git", "/srv/x"}, "git clone -- https://h/r.git /srv/x"},
      {{"a\tb", "say \"hi\""}, "a\tb \"say \"hi\"\""},
      {{"x", "", "y"}, "x  y"},
      {{}, ""},
      {{" "}, "\" \""},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(proc::display(argv), want);
}

TEST(Run, DryRunStartsNothing) {
  TempDir dir;
  const auto marker = dir / "ran";
  // The fourth argument false asks for a dry run. The result records the command and the cwd (null
  // when none is given) with executed false, and the marker file must not appear.
  const auto doc = proc::run({"touch", marker.string()}, std::nullopt, 900, false);
  EXPECT_EQ(doc.dump(), R"({"executed":false,"command":"touch )" + marker.string() + R"(","cwd":null})");
  const auto with_cwd = proc::run({"touch", "x"}, dir.path(), 900, false);
  EXPECT_EQ(with_cwd["cwd"], dir.path().string());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Run, ExitCodesAndOutputOrder) {
  // Stdout and stderr come back as one output, in the order written, with the final newline
  // trimmed.
  const auto ok = proc::run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(ok.dump(), R"({"executed":true,"command":"sh -c \"echo out; echo err >&2\"","returncode":0,)"
                       R"("success":true,"output":"out\nerr"})");
  // Output is trimmed at both ends: "echo  failing " yields "failing".
  const auto three = proc::run({"sh", "-c", "echo  failing ; exit 3"});
  EXPECT_EQ(three["returncode"], 3);
  EXPECT_EQ(three["success"], false);
  EXPECT_EQ(three["output"], "failing");
  const auto err_only = proc::run({"sh", "-c", "printf '\\n  only stderr \\n' >&2"});
  EXPECT_EQ(err_only["output"], "only stderr");
  // A child ended by a signal reports the negated signal number, so SIGTERM (15) gives -15.
  const auto killed = proc::run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed["returncode"], -SIGTERM);
}

TEST(Run, MissingProgramOrDirectoryIsAResult) {
  // An unknown program is not an exception. It is a four-key document whose error names the
  // program in single quotes, and it has no returncode key.
  const auto doc = proc::run({"quorvel-no-such-program", "x"});
  EXPECT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc["executed"], true);
  EXPECT_EQ(doc["success"], false);
  EXPECT_NE(doc["error"].get<std::string>().find("'quorvel-no-such-program'"), std::string::npos) << doc["error"];
  EXPECT_FALSE(doc.contains("returncode"));

  const auto abs = proc::run({"/nonexistent/bin/tool"});
  EXPECT_NE(abs["error"].get<std::string>().find("/nonexistent/bin/tool"), std::string::npos);
  // A missing working directory is reported the same way, with that directory named in the error.
  const auto no_dir = proc::run({"true"}, fs::path("/nonexistent-quorvel-dir"));
  EXPECT_EQ(no_dir["success"], false);
  EXPECT_NE(no_dir["error"].get<std::string>().find("/nonexistent-quorvel-dir"), std::string::npos);
}

TEST(Run, OtherStartFailuresThrow) {
  TempDir dir;
  write_text(dir / "not-executable", "#!/bin/sh\n");
  // A file that exists but lacks execute permission is a start failure of another kind, and run
  // throws it as std::system_error.
  EXPECT_THROW(proc::run({(dir / "not-executable").string()}), std::system_error);
}

TEST(Run, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  EXPECT_EQ(proc::run({"pwd"}, dir.path())["output"], dir.path().string());
  // A given environment replaces ours, and the program is looked up along
  // its PATH.
  write_text(dir / "bin/greet", "#!/bin/sh\necho \"hello $WHO\"; echo \"$PATH\"; echo \"${HOME-unset}\"\n");
  fs::permissions(dir / "bin/greet", fs::perms::owner_all);
  // The given environment replaces the inherited one completely. HOME is absent, so the script
  // prints "unset", and greet is found through the PATH of that environment.
  const auto doc = proc::run({"greet"}, std::nullopt, 900, true,
                             proc::Env{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}, {"WHO", "you"}});
  EXPECT_EQ(doc["output"], "hello you\n" + (dir / "bin").string() + ":/usr/bin:/bin\nunset");
}

TEST(Run, OutputKeepsTheLastCharactersInBoundedMemory) {
  TempDir dir;
  std::string text;
  // Builds 10000 digits. Only the last 4000 characters are kept, which is text.substr(6000).
  for (int i = 0; text.size() < 10000; ++i) text += std::to_string(i % 10);
  text.resize(10000);
  write_text(dir / "big", text);
  EXPECT_EQ(proc::run({"cat", (dir / "big").string()})["output"], text.substr(6000));

  // Characters, not bytes: 5000 two-byte letters keep 4000 of them.
  std::string wide;
  // 5000 two-byte letters make 10000 bytes. The last 4000 letters are the last 8000 bytes, which
  // is substr(2000).
  for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";
  write_text(dir / "wide", wide);
  EXPECT_EQ(proc::run({"cat", (dir / "wide").string()})["output"], wide.substr(2000));

  // A flood of blanks after the last word is trimmed away without losing
  // the word, even though the window kept in memory is far smaller.
  const auto flood = proc::run({"sh", "-c", "printf word; head -c 3000000 /dev/zero | tr '\\0' ' '"});
  EXPECT_EQ(flood["output"], "word");
  // Three million 'a' on stdout, then two newlines on stderr that are trimmed away, leave the last
  // 4000 'a'.
  const auto two = proc::run({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; printf '\\n\\n' >&2"});
  EXPECT_EQ(two["output"], std::string(4000, 'a'));

  // Undecodable bytes become U+FFFD.
  EXPECT_EQ(proc::run({"printf", "a\\377b"})["output"], "a\xef\xbf\xbd" "b");
}

TEST(TailBuffer, StaysBoundedAndKeepsWhatTheTailNeeds) {
  // With a limit of 10 characters, 16000 appended bytes shrink to at most 48. A run of 100000
  // blanks leaves at most 96, and the last non-blank characters survive: trimmed, they give
  // "6789abcdef".
  proc::TailBuffer tail(10);
  for (int i = 0; i < 1000; ++i) tail.append("0123456789abcdef");
  EXPECT_LE(tail.bytes().size(), 48u);
  tail.append(std::string(100000, ' '));
  EXPECT_LE(tail.bytes().size(), 96u);
  EXPECT_EQ(proc::combine_output(tail.bytes(), "", 10, false), "6789abcdef");
  // A second stream appended after the first still yields at most 10 characters.
  EXPECT_EQ(proc::combine_output(tail.bytes(), "!", 10, false).size(), 10u);
  // With the last argument true, "\r\n" and a lone "\r" become "\n", and the trailing newline is
  // trimmed. With false, carriage returns are kept.
  EXPECT_EQ(proc::combine_output("a\r\nb\rc", "\r\n", 10, true), "a\nb\nc");
  EXPECT_EQ(proc::combine_output("a\r\nb", "", 10, false), "a\r\nb");
}

TEST(Run, TimeOutKillsTheProcessGroup) {
  TempDir dir;
  const auto pidfile = dir / "bg.pid";
  const auto start = Clock::now();
  // The shell starts a background sleep, writes its pid, and waits. On the 0.3 s timeout the whole
  // process group must be killed, so the background sleep dies too. The result carries the timeout
  // error and no output key.
  const auto doc = proc::run({"sh", "-c", "sleep 30 & echo $! > " + sh_quote(pidfile.string()) + "; wait"},
                             std::nullopt, 0.3);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["error"], "timed out after 0.3s");
  EXPECT_FALSE(doc.contains("output"));
  // The pid file can exist before the shell has written the number into it, so the wait also
  // requires it to be non-empty.
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && !read_text(pidfile).empty(); }));
  const long bg = std::stol(read_text(pidfile));
  EXPECT_TRUE(eventually([&] { return gone(bg); })) << bg;
}

TEST(Run, CancellationKillsTheChild) {
  util::Cancel cancel;
  // The lambda holds a copy of cancel. The run still has to see the cancellation, so copies must
  // share their state.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel.cancel();
  });
  const auto start = Clock::now();
  const auto doc = proc::run({"sleep", "30"}, std::nullopt, 900, true, std::nullopt, &cancel);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["error"], "cancelled");
}

TEST(Run, ABackgroundJobHoldingThePipeDoesNotHoldTheCall) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipe and keeps it open for 3 s. run must return once
  // sh exits, not when the pipe finally closes.
  const auto doc = proc::run({"sh", "-c", "sleep 3 & echo started"});
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(doc["returncode"], 0);
  EXPECT_EQ(doc["output"], "started");
}

// The HTTP transport ignores SIGPIPE for the whole process and worker
// threads may block signals; neither may leak into a child.
TEST(Run, ChildGetsDefaultSignalsNullStdinAndNoStrayDescriptors) {
  // The parent ignores SIGPIPE, blocks SIGUSR1 and SIGTERM in this thread, and opens a descriptor
  // without O_CLOEXEC. The child must inherit none of this.
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable

  const auto doc = proc::run({"sh", "-c", "cat /proc/self/status; readlink /proc/self/fd/0; ls /proc/self/fd"});

  ::close(stray);
  // The mask and handler are restored right after the run, before any expectation can fail, so
  // later tests in this process see the usual signal state.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  const std::string out = doc["output"];
  // All-zero hex masks mean the child ignores and blocks no signal.
  EXPECT_EQ(status_lines(out, "SigIgn"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(status_lines(out, "SigBlk"), "SigBlk:\t0000000000000000");
  EXPECT_NE(out.find("\n/dev/null\n"), std::string::npos);
  // ls sees 0, 1, 2 and the directory it is listing.
  const std::string fds = out.substr(out.find("/dev/null\n") + 10);
  EXPECT_EQ(fds, "0\n1\n2\n3") << fds;
}

TEST(Detached, SurvivesWritesItsLogAndEndsOnKill) {
  TempDir dir;
  const auto log = dir / "logs/nested/server.out.log";
  // The log already holds a line, and the expected text begins with it, so spawn_detached appends
  // to the log rather than truncating it.
  write_text(log, "earlier run\n");
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  // The same signal state is set as in the run test, here with SIGHUP blocked. The expected log
  // shows both masks at zero, stdin on /dev/null, and stderr written into the same log after
  // stdout.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const int pid = proc::spawn_detached(
      {"sh", "-c", "echo started in $(pwd); grep -E '^Sig(Ign|Blk)' /proc/self/status; readlink /proc/self/fd/0; "
                   "echo oops >&2; exec sleep 30"},
      dir.path(), log);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_GT(pid, 0);
  // "oops" is the last line before exec, so once it appears the whole log is complete and can be
  // compared.
  ASSERT_TRUE(eventually([&] { return read_text(log).find("oops") != std::string::npos; })) << read_text(log);
  EXPECT_EQ(read_text(log), "earlier run\nstarted in " + dir.path().string() +
                                "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n/dev/null\noops\n");
  EXPECT_TRUE(proc::pid_alive(pid));
  // Leader of its own session, so it outlives us and our terminal.
  EXPECT_EQ(::getsid(pid), pid);

  EXPECT_TRUE(proc::kill_pid(pid));
  EXPECT_TRUE(eventually([&] { return !proc::pid_alive(pid); }));
  // Once the process is gone, kill_pid reports false.
  EXPECT_FALSE(proc::kill_pid(pid));
}

TEST(Detached, FailuresAreErrors) {
  TempDir dir;
  // Unlike run, a detached spawn of an unknown program throws std::system_error instead of
  // returning a result.
  EXPECT_THROW(proc::spawn_detached({"quorvel-no-such-program"}, dir.path(), dir / "x.log"), std::system_error);
  write_text(dir / "file", "");
  // A log path beneath a regular file cannot be created; any std::exception is accepted.
  EXPECT_THROW(proc::spawn_detached({"true"}, dir.path(), dir / "file/x.log"), std::exception);
}

TEST(Pid, NonPositiveIdsAreNeverAlive) {
  // For kill(2), 0 and negative ids address process groups or every process. Both helpers must
  // report false for them.
  for (long pid : {0L, -5L, -1L}) {
    EXPECT_FALSE(proc::pid_alive(pid)) << pid;
    EXPECT_FALSE(proc::kill_pid(pid)) << pid;
  }
  EXPECT_TRUE(proc::pid_alive(::getpid()));
  EXPECT_FALSE(proc::pid_alive(4194304L * 8));
}

TEST(Port, ListeningClosedAndUnreachable) {
  // Binding loopback with port 0 lets the kernel choose a free port, which getsockname then reads
  // back.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  EXPECT_TRUE(proc::port_listening(port));
  EXPECT_TRUE(proc::port_listening(port, "localhost"));
  ::close(s);
  EXPECT_FALSE(proc::port_listening(port));
  // Port 0 is never reported as listening.
  EXPECT_FALSE(proc::port_listening(0));

  const auto start = Clock::now();
  // The third argument is a timeout in seconds. A connect that gets no answer must give up after
  // about 0.2 s, and the 1.5 s bound leaves room for that.
  EXPECT_FALSE(proc::port_listening(9, "192.0.2.1", 0.2));
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(Execute, LogsTheCallersMaskedFormOnly) {
  TempDir dir;
  const auto log = dir / "stderr.log";
  // Stderr is pointed at a file to capture the log lines. The saved descriptor restores it
  // afterwards.
  const int saved = ::dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  proc::ExecOptions options;
  // The shown text replaces the real command in the log line, so the real argument must appear
  // nowhere in the captured log.
  options.shown = "echo --password=***";
  proc::execute({"echo", "--password=hunter2"}, options);
  proc::run({"echo", "plain"}, dir.path());
  ::dup2(saved, 2);
  ::close(saved);
  const std::string text = read_text(log);
  EXPECT_NE(text.find(" INFO mcp-quorvel.proc: run: echo --password=***\n"), std::string::npos) << text;
  // run, given a working directory, appends "(cwd=<dir>)" to its log line.
  EXPECT_NE(text.find("run: echo plain (cwd=" + dir.path().string() + ")\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(Execute, StreamsApartAndProgressWhileWaiting) {
  proc::ExecOptions options;
  // With separate_streams, out and err are each trimmed, while output keeps the combined text
  // trimmed only at its ends ("out \nerr").
  options.separate_streams = true;
  std::vector<double> ticks;
  // on_wait receives the elapsed seconds every wait_interval while the child runs. A 0.3 s sleep
  // at 0.05 s intervals should give at least 3 rising ticks, the first no earlier than 0.05.
  options.on_wait = [&](double elapsed) { ticks.push_back(elapsed); };
  options.wait_interval = 0.05;
  const auto r = proc::execute({"sh", "-c", "echo ' out '; sleep 0.3; echo err >&2"}, options);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.output, "out \nerr");
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
  EXPECT_GE(ticks.front(), 0.05);
}
