// Supervision of detached servers: PID files, the check that a recorded PID
// really is our server, start/stop/status through the tools with a small
// stand-in server, and the boot definitions byte for byte.
#include "core/services.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/proc.h"
#include "stack_support.h"

namespace {

using namespace stack_test;
namespace sv = core::services;

// Listens on --port and records the QV_ variables it was given, then idles
// until terminated.
const char* const STAND_IN = R"(import os, socket, sys, time
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
with open("env.tmp", "w") as f:
    f.write("".join("%s=%s\n" % (k, os.environ[k]) for k in sorted(os.environ) if k.startswith("QV_")))
os.replace("env.tmp", "env.txt")
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
while True:
    time.sleep(1)
)";

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Calls done every 20 ms until it returns true or the waited sleep time reaches ms (10000, about
// 10 s, by default). One last call after the deadline lets a condition that became true during the
// final sleep still count. Only sleep time is counted, not time spent inside done().
template <class F>
bool eventually(F done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class Services : public Stack {
 protected:
  // Every pid a test spawns is pushed here at once, so TearDown can SIGKILL whatever is still
  // alive even after a failed assertion.
  std::vector<long> started;

  void TearDown() override {
    for (long pid : started)
      if (core::proc::pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // servers/<name> with the stand-in as its script and the system
  // interpreter linked in as its environment's.
  fs::path install_stand_in(const std::string& name, const std::string& script) {
    const fs::path server = root / "servers" / name;
    fs::create_directories(server / ".venv/bin");
    fs::create_symlink("/usr/bin/python3", server / ".venv/bin/python");
    write_text(server / script, STAND_IN);
    return server;
  }

  long spawn_sleep() {
    const long pid = core::proc::spawn_detached({"sleep", "60"}, dir.path(), dir.path() / "sleep.log");
    started.push_back(pid);
    return pid;
  }
};

// From the cases: surrounding whitespace is accepted (" 77\n" gives 77), and so is a minus sign
// ("-3" gives -3). Empty content, trailing characters ("12x") and hex ("0x10") give nullopt, and
// so does a missing file.
TEST(ReadPid, OnlyADecimalNumberDirectlyInEtcCounts) {
  TempDir d;
  struct Case {
    std::string name, content;
    std::optional<long> pid;
  };
  for (const auto& c : std::vector<Case>{{"a", "123", 123},
                                         {"b", " 77\n", 77},
                                         {"c", "", std::nullopt},
                                         {"d", "12x", std::nullopt},
                                         {"e", "0x10", std::nullopt},
                                         {"f", "-3", -3}}) {
    write_text(d.path() / (c.name + ".pid"), c.content);
    EXPECT_EQ(sv::read_pid(d.path(), c.name), c.pid) << c.name;
  }
  EXPECT_EQ(sv::read_pid(d.path(), "missing"), std::nullopt);
  fs::create_directories(d.path() / "x");
  write_text(d.path() / "x/y.pid", "5");
  // x/y.pid really exists, yet names holding a slash, a backslash or a drive colon, and the empty
  // name, all give nullopt, so a name never reaches a file below the directory.
  for (const char* name : {"x/y", "x\\y", "c:y", ""}) EXPECT_EQ(sv::read_pid(d.path(), name), std::nullopt) << name;
}

TEST(Autostart, DefinitionsForBothManagersByteForByte) {
  const core::proc::Argv argv{"/srv/st ack/servers/onec/.venv/bin/python", "server.py", "--config-file",
                              "/srv/st ack/etc/onec.configs.yaml", "--port", "8766"};
  // The space in "st ack" shows the quoting rule. On systemd, only ExecStart arguments containing
  // a space are double-quoted: the interpreter and the config path, but not server.py or 8766.
  const json linux_def = sv::autostart_definition("onec", argv, "/srv/st ack/servers/onec", "linux");
  EXPECT_EQ(linux_def, (json{{"manager", "systemd"},
                             {"unit_file", "/etc/systemd/system/mcp-onec.service"},
                             {"unit",
                              "[Unit]\nDescription=mcp-onec (1C MCP stack)\nAfter=network.target\n\n[Service]\n"
                              "WorkingDirectory=/srv/st ack/servers/onec\n"
                              "ExecStart=\"/srv/st ack/servers/onec/.venv/bin/python\" server.py --config-file "
                              "\"/srv/st ack/etc/onec.configs.yaml\" --port 8766\n"
                              "Restart=on-failure\n\n[Install]\nWantedBy=default.target"}}));

  const core::proc::Argv win{"C:\\stack\\servers\\onec\\.venv\\Scripts\\python.exe", "server.py", "--config-file",
                             "C:\\stack\\etc\\onec.configs.yaml", "--port", "8766"};
  // On nssm the program path is quoted even without a space, while later arguments stay bare.
  // AppDirectory and both log settings are quoted, and stdout and stderr share
  // <dir>\<name>.out.log.
  const json win_def = sv::autostart_definition("onec", win, "C:\\stack\\servers\\onec", "windows");
  EXPECT_EQ(win_def,
            (json{{"manager", "nssm"},
                  {"commands",
                   {"nssm install mcp-onec \"C:\\stack\\servers\\onec\\.venv\\Scripts\\python.exe\" server.py "
                    "--config-file C:\\stack\\etc\\onec.configs.yaml --port 8766",
                    "nssm set mcp-onec AppDirectory \"C:\\stack\\servers\\onec\"",
                    "nssm set mcp-onec AppStdout \"C:\\stack\\servers\\onec\\onec.out.log\"",
                    "nssm set mcp-onec AppStderr \"C:\\stack\\servers\\onec\\onec.out.log\"", "nssm start mcp-onec"}}}));
}

TEST_F(Services, GenerateAutostartUsesTheLaunchCommand) {
  const json doc = call("generate_autostart", {{"name", "syntax"}, {"port", 9001}});
  ASSERT_EQ(doc["status"], "ok") << doc;
  EXPECT_EQ(doc["name"], "syntax");
  EXPECT_EQ(doc["manager"], "systemd");
  EXPECT_EQ(doc["unit_file"], "/etc/systemd/system/mcp-syntax.service");
  const std::string server = (root / "servers/syntax").string();
  EXPECT_NE(doc["unit"].get<std::string>().find("\nWorkingDirectory=" + server + "\nExecStart=" + server +
                                                "/.venv/bin/python -m src.cli serve --transport sse --host 127.0.0.1 "
                                                "--port 9001\n"),
            std::string::npos)
      << doc["unit"];
  EXPECT_EQ(call("generate_autostart", {{"name", "other"}}),
            (json{{"status", "error"}, {"error", "unknown server 'other'"}}));
}

TEST_F(Services, RefusalsAndDryRunsStartNothing) {
  EXPECT_EQ(call("start_service", {{"name", "other"}})["error"], "unknown server 'other'");
  // Refusals come in order: an unknown name, then a known but uninstalled server naming the
  // missing directory. Only after install_stand_in does a dry run answer with the full command and
  // cwd.
  EXPECT_EQ(call("start_service", {{"name", "onec"}})["error"],
            "server not installed: " + (root / "servers/onec").string() + " — run install_mcp_server first");
  const fs::path server = install_stand_in("onec", "server.py");
  const json dry = call("start_service", {{"name", "onec"}, {"port", 9100}, {"execute", false}});
  EXPECT_EQ(dry, (json{{"status", "ok"},
                       {"name", "onec"},
                       {"dry_run", true},
                       {"command", (server / ".venv/bin/python").string() + " server.py --config-file " +
                                       (root / "etc/onec.configs.yaml").string() +
                                       " --transport sse --host 127.0.0.1 --port 9100"},
                       {"cwd", server.string()}}));
  // The dry run writes no PID file.
  EXPECT_FALSE(fs::exists(root / "etc/onec.pid"));
  // A port no server can listen on is refused rather than handed over.
  for (const long long port : {-1LL, 65536LL, 4294967296LL + 8766})
    EXPECT_EQ(call("start_service", {{"name", "onec"}, {"port", port}})["error"],
              "port must be between 1 and 65535, not " + std::to_string(port));
  // Refusals and dry runs leave no audit entry.
  EXPECT_TRUE(audit().empty());

  // Nothing recorded: stop and status say so; a name with a separator has no PID file.
  write_text(root / "etc/x.pid", "1");
  for (const char* name : {"onec", "etc/x"}) {
    EXPECT_EQ(call("stop_service", {{"name", name}}),
              (json{{"status", "ok"}, {"name", name}, {"stopped", false}, {"reason", "no pid file"}}));
  }
  EXPECT_TRUE(fs::exists(root / "etc/x.pid"));
  EXPECT_EQ(audit().back(), (json{{"tool", "stop_service"}, {"status", "noop"}, {"args", {{"name", "etc/x"}}}}));

  // The connector reports port 0 and port_listening null. An unknown name has no port at all, and
  // onec without a port argument reports 8766.
  EXPECT_EQ(call("service_status", {{"name", "connector"}}),
            (json{{"status", "ok"}, {"name", "connector"}, {"pid", nullptr}, {"running", false}, {"port", 0},
                  {"port_listening", nullptr}}));
  EXPECT_EQ(call("service_status", {{"name", "elsewhere"}})["port"], nullptr);
  EXPECT_EQ(call("service_status", {{"name", "onec"}})["port"], 8766);
}

TEST_F(Services, StartStatusStopOfAStandInServer) {
  const fs::path server = install_stand_in("querydb", "server.py");
  // "acme prod" and "Acme--Prod" map to the same QV_ACME_PROD_ variables. env.txt shows ann's
  // values, so the profile sorting later is the one the server sees. The file profile "z" gets
  // empty variables.
  set_profile("acme prod", {{"kind", "server"}, {"ib_user", "ann"}, {"ib_password", "pw with space"}});
  set_profile("Acme--Prod", {{"kind", "server"}, {"ib_user", "bob"}});  // same variables, sorts first
  set_profile("z", {{"kind", "file"}});
  const int port = free_port();

  const json first = call("start_service", {{"name", "querydb"}, {"port", port}});
  ASSERT_EQ(first["status"], "ok") << first;
  EXPECT_EQ(first["port"], port);
  EXPECT_EQ(first["started"], true);
  const long pid = first["pid"];
  started.push_back(pid);
  EXPECT_EQ(read_text(root / "etc/querydb.pid"), std::to_string(pid));
  // The password reaches the server only through its environment, never through the command line
  // returned by the tool.
  EXPECT_EQ(first["command"].get<std::string>().find("pw with space"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return core::proc::port_listening(port); }))
      << read_text(root / "logs/querydb.out.log");
  EXPECT_EQ(read_text(server / "env.txt"), "QV_ACME_PROD_PASS=pw with space\nQV_ACME_PROD_USER=ann\nQV_Z_PASS=\nQV_Z_USER=\n");
  EXPECT_TRUE(sv::is_server_process(pid, server));

  EXPECT_EQ(call("service_status", {{"name", "querydb"}, {"port", port}}),
            (json{{"status", "ok"}, {"name", "querydb"}, {"pid", pid}, {"running", true}, {"port", port},
                  {"port_listening", true}}));
  // A second start while the recorded pid is our running server spawns nothing and returns the
  // same pid with already_running.
  const json again = call("start_service", {{"name", "querydb"}, {"port", port}});
  EXPECT_EQ(again, (json{{"status", "ok"}, {"port", port}, {"name", "querydb"}, {"already_running", true}, {"pid", pid}}));

  EXPECT_EQ(call("stop_service", {{"name", "querydb"}}),
            (json{{"status", "ok"}, {"name", "querydb"}, {"stopped", true}, {"pid", pid}}));
  EXPECT_FALSE(fs::exists(root / "etc/querydb.pid"));
  EXPECT_TRUE(eventually([&] { return !core::proc::pid_alive(pid); }));
  const json after = call("service_status", {{"name", "querydb"}, {"port", port}});
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["pid"], nullptr);

  const auto a = audit();
  // Three entries: both starts, audited identically even though the second found the server
  // already running, then the stop. Arguments hold only name and port, and the log never contains
  // the password.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (json{{"tool", "start_service"}, {"status", "ok"}, {"args", {{"name", "querydb"}, {"port", port}}}}));
  EXPECT_EQ(a[1], a[0]);
  EXPECT_EQ(a[2], (json{{"tool", "stop_service"}, {"status", "ok"}, {"args", {{"name", "querydb"}}}}));
  EXPECT_EQ(read_text(root / "logs/audit.log").find("pw with space"), std::string::npos);
}

TEST_F(Services, ARecordedPidOfAnUnrelatedProcessIsNeverOurs) {
  const fs::path server = install_stand_in("onec", "server.py");
  const long sleeper = spawn_sleep();
  write_text(root / "etc/onec.pid", std::to_string(sleeper));
  // A live sleep process with no tie to the server directory or its interpreter is not taken as
  // the server.
  EXPECT_FALSE(sv::is_server_process(sleeper, server));

  const json st = call("service_status", {{"name", "onec"}, {"port", 1}});
  EXPECT_EQ(st["pid"], sleeper);
  EXPECT_EQ(st["running"], false);

  // stop_service reports the pid but stopped false, removes the stale PID file and sends no
  // signal. The sleeper is still alive 100 ms later, and the audit status is noop.
  EXPECT_EQ(call("stop_service", {{"name", "onec"}}),
            (json{{"status", "ok"}, {"name", "onec"}, {"stopped", false}, {"pid", sleeper}}));
  EXPECT_FALSE(fs::exists(root / "etc/onec.pid"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(core::proc::pid_alive(sleeper));
  EXPECT_EQ(audit().back()["status"], "noop");

  // A start over such a PID starts a fresh server.
  write_text(root / "etc/onec.pid", std::to_string(sleeper));
  const int port = free_port();
  // start_service likewise ignores the unrelated recorded pid and spawns a fresh server with a
  // different pid, leaving the sleeper alive.
  const json fresh = call("start_service", {{"name", "onec"}, {"port", port}});
  ASSERT_EQ(fresh["started"], true) << fresh;
  started.push_back(fresh["pid"].get<long>());
  EXPECT_NE(fresh["pid"], sleeper);
  EXPECT_TRUE(core::proc::pid_alive(sleeper));
}

TEST_F(Services, AServerIsRecognisedByItsInterpreterOrItsDirectory) {
  const fs::path server = install_stand_in("syntax", "unused.py");
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The environment's interpreter, run from another directory.
  const long by_program = core::proc::spawn_detached(
      {(server / ".venv/bin/python").string(), "-c", "import time; time.sleep(60)"}, elsewhere, elsewhere / "a.log");
  started.push_back(by_program);
  // Another program, run in the server directory.
  const long by_directory = core::proc::spawn_detached({"sleep", "60"}, server, elsewhere / "b.log");
  started.push_back(by_directory);
  // The same system interpreter, not through the environment's link.
  const long plain = core::proc::spawn_detached({"/usr/bin/python3", "-c", "import time; time.sleep(60)"}, elsewhere,
                                                elsewhere / "c.log");
  started.push_back(plain);
  // Waits until /proc shows the child's Python arguments, that is until the exec has happened,
  // before checking its interpreter.
  ASSERT_TRUE(eventually([&] {
    return read_text(fs::path("/proc") / std::to_string(by_program) / "cmdline").find("time.sleep") !=
           std::string::npos;
  }));
  EXPECT_TRUE(sv::is_server_process(by_program, server));
  EXPECT_TRUE(sv::is_server_process(by_directory, server));
  EXPECT_FALSE(sv::is_server_process(plain, server));
  // Pid 0 is never a server process.
  EXPECT_FALSE(sv::is_server_process(0, server));
}

}  // namespace
