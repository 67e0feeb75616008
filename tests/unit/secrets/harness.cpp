/*
 * Lets the test binary double as a child process and runs a private keyring for the secrets tests.
 * When QUORVEL_SECRETS_CHILD holds a JSON request, a static initializer applies the request's
 * environment changes, opens a SecretStore and runs each operation. It prints a JSON array of
 * per-operation results and exits before GoogleTest starts. start_child encodes a ChildRequest
 * into that variable and spawns this executable with output redirected to files; collect waits and
 * parses the output, and run_child does both. KeyringSession starts its own dbus-daemon and
 * gnome-keyring-daemon under a temporary HOME and offers helpers that act on that session.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/fernet.h"
#include "core/keyring.h"
#include "core/secrets.h"

// Read by environment_with to copy the current environment into spawned children.
extern char** environ;

namespace secrets_test {

namespace {

// The variable both switches a process into child mode and carries the whole request as JSON text.
constexpr const char* CHILD_VAR = "QUORVEL_SECRETS_CHILD";

// An op is a JSON array: its name first, then arguments. Store results go through dump and parse
// so every reply becomes plain JSON.
json perform(const core::SecretStore& store, const json& op) {
  const std::string what = op.at(0).get<std::string>();
  if (what == "list") return store.list_names();
  if (what == "exists") return store.exists(op.at(1).get<std::string>());
  if (what == "get") {
    auto r = store.get(op.at(1).get<std::string>());
    return r ? json::parse(r->dump()) : json(nullptr);
  }
  if (what == "describe") return json::parse(store.describe(op.at(1).get<std::string>()).dump());
  if (what == "describe_all") return json::parse(store.describe_all().dump());
  if (what == "set") {
    const core::Record fields = core::Record::parse(op.at(2).dump());
    // The fourth element is read only when present, so ["set", name, fields] passes false.
    return json::parse(store.set(op.at(1).get<std::string>(), fields, op.size() > 3 && op.at(3).get<bool>()).dump());
  }
  if (what == "remove") return store.remove(op.at(1).get<std::string>());
  if (what == "lookup") {
    const auto r = core::keyring::lookup(core::keyring::SERVICE, core::keyring::USER,
                                         std::chrono::milliseconds(op.at(1).get<int>()));
    // Any state other than Found or Absent is reported as "unusable".
    const char* state = r.state == core::keyring::Lookup::State::Found    ? "found"
                        : r.state == core::keyring::Lookup::State::Absent ? "absent"
                                                                          : "unusable";
    return json{{"state", state}, {"value", r.value}, {"reason", r.reason}};
  }
  // One thread per name, all setting entries in the same store at once. Each thread writes errors
  // only to its own slot. After every join, the first recorded failure is rethrown.
  if (what == "set_threads") {
    std::vector<std::thread> threads;
    std::vector<std::string> failures(op.at(1).size());
    std::size_t i = 0;
    for (const auto& n : op.at(1)) {
      const std::string name = n.get<std::string>();
      threads.emplace_back([&store, &failures, name, slot = i++] {
        try {
          store.set(name, core::Record{{"ib_password", "pw-" + name}, {"note", name}});
        } catch (const std::exception& e) {
          failures[slot] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures)
      if (!f.empty()) throw std::runtime_error(f);
    return true;
  }
  // An unknown op becomes an error result of kind "other", not a crash.
  throw std::runtime_error("unknown child operation " + what);
}

int child_main(const char* request_text) {
  const json req = json::parse(request_text);
  // A null value unsets the variable and a string overwrites it. The environment is applied before
  // the store is built, so construction sees it.
  for (const auto& [k, v] : req.at("env").items()) {
    if (v.is_null())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.get<std::string>().c_str(), 1);
  }
  const core::SecretStore store(req.at("store").get<std::string>(), req.at("backend").get<std::string>());
  json results = json::array();
  for (const auto& op : req.at("ops")) {
    const auto t0 = std::chrono::steady_clock::now();
    // Measures each operation's duration, failed ones included.
    const auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    try {
      json value = perform(store, op);
      results.push_back({{"ok", value}, {"ms", ms()}});
    } catch (const core::SecretStoreError& e) {
      results.push_back({{"error", e.what()}, {"kind", "store"}, {"ms", ms()}});
    } catch (const core::fernet::KeyError& e) {
      results.push_back({{"error", e.what()}, {"kind", "key"}, {"ms", ms()}});
    } catch (const std::exception& e) {
      results.push_back({{"error", e.what()}, {"kind", "other"}, {"ms", ms()}});
    }
  }
  // Output is written once, after all ops; a child that dies part-way leaves an empty file, which
  // collect treats as failure.
  const std::string out = results.dump();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// In child mode this program is no test runner: it serves one request and
// leaves before GoogleTest starts.
[[maybe_unused]] const bool child_mode = [] {
  const char* request = std::getenv(CHILD_VAR);
  if (!request) return false;
  // _Exit skips destructors and atexit handlers and never returns, so GoogleTest never runs in the
  // child.
  std::_Exit(child_main(request));
}();

// Builds a map keyed by name, so extra overrides inherited values and each name appears once. For
// example, HOME=/a in the environment with extra HOME=/b yields only HOME=/b. Entries without '='
// are dropped.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// stdin is either stdin_fd or /dev/null; stdout and stderr go to files truncated or created with
// mode 0600. Returns without waiting and throws when the program cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envv, int stdin_fd,
            const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envs;
  // The pointers point into argv and envv, which outlive the posix_spawnp call; const_cast only
  // satisfies the API's char* parameters.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envv) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

std::string fresh_key() { return core::fernet::generate_key(); }

// Prefers the absolute path when it exists, otherwise the bare name.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

Running start_child(const ChildRequest& request, const std::filesystem::path& out_file) {
  const json req{{"store", request.store}, {"backend", request.backend}, {"env", request.env}, {"ops", request.ops}};
  const auto envv = environment_with({{CHILD_VAR, req.dump()}});
  // The child's stderr goes to out_file plus ".err", the file collect quotes on failure.
  return Running{spawn({self_exe()}, envv, -1, out_file.string(), out_file.string() + ".err"), out_file};
}

json collect(const Running& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  const std::string out = testing_support::read_text(child.out);
  // A signal death, a nonzero status or empty output all count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
    throw std::runtime_error("child failed: " + testing_support::read_text(child.out.string() + ".err"));
  return json::parse(out);
}

json run_child(const ChildRequest& request) {
  testing_support::TempDir scratch;
  // The child is waited for before scratch goes out of scope.
  return collect(start_child(request, scratch / "child.out"));
}

json no_bus_env() {
  // In child_main null values unset these, so the child sees neither a session bus nor a display.
  return json{{"DBUS_SESSION_BUS_ADDRESS", nullptr}, {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}};
}

KeyringSession::KeyringSession() {
  const std::map<std::string, std::string> home{{"HOME", home_.path().string()}};
  // A session bus without service activation: with the standard one, the
  // first call would start a second, locked gnome-keyring of its own and
  // the daemon we start (or stop) would not be the one answering.
  testing_support::write_text(
      home_ / "bus.conf",
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:dir=" + home_.path().string() + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n");
  // Our own child (no --fork), so that we can reap it.
  try {
    // --print-address=1 writes the bus address on stdout, which spawn sends to bus.out.
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (home_ / "bus.conf").string(), "--nofork", "--print-address=1"},
                     environment_with(home), -1, (home_ / "bus.out").string(), (home_ / "bus.err").string());
  } catch (const std::exception& e) {
    problem_ = e.what();
    return;
  }
  // Polls up to 500 times at 10 ms, about five seconds, for the first complete line.
  for (int i = 0; i < 500 && address_.empty(); ++i) {
    const std::string printed = testing_support::read_text(home_ / "bus.out");
    if (const auto nl = printed.find('\n'); nl != std::string::npos)
      address_ = printed.substr(0, nl);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (address_.empty()) {
    problem_ = "dbus-daemon did not start: " + testing_support::read_text(home_ / "bus.err");
    return;
  }

  // The password reaches gnome-keyring-daemon on stdin for --unlock.
  int in[2];
  if (::pipe(in) != 0) {
    problem_ = "pipe failed";
    return;
  }
  const auto envv = environment_with({{"HOME", home_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", address_}});
  ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
  try {
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, envv, in[0],
                         (home_ / "keyring.out").string(), (home_ / "keyring.err").string());
  } catch (const std::exception& e) {
    problem_ = e.what();
  }
  ::close(in[0]);
  const std::string password = "test-pw";
  [[maybe_unused]] const auto n = ::write(in[1], password.data(), password.size());
  ::close(in[1]);
  if (!problem_.empty()) return;

  // --unlock succeeds even when unlocking did not: only a stored item proves
  // the session usable.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Retries every 50 ms for up to ten seconds.
  while (std::chrono::steady_clock::now() < until) {
    if (secret_tool({"store", "--label=probe", "service", "quorvel-probe", "username", "probe"}, "x").status == 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  problem_ = "gnome-keyring did not come up: " + testing_support::read_text(home_ / "keyring.err");
}

void KeyringSession::freeze_keyring() const {
  // A stopped daemon keeps its bus name but answers nothing until SIGCONT.
  if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGSTOP);
}

// SIGCONT comes first because a stopped process cannot act on SIGTERM, and waitpid would block.
// Resetting the pid makes later calls, including the destructor's, do nothing.
void KeyringSession::end_keyring() {
  if (keyring_pid_ <= 0) return;
  ::kill(keyring_pid_, SIGCONT);
  ::kill(keyring_pid_, SIGTERM);
  ::waitpid(keyring_pid_, nullptr, 0);
  keyring_pid_ = -1;
}

KeyringSession::~KeyringSession() {
  // The keyring is ended before the bus it is connected to.
  end_keyring();
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

json KeyringSession::env() const {
  // Suits ChildRequest::env: it points a child at this session's HOME and bus and unsets the
  // display variables.
  return json{{"HOME", home_.path().string()},
              {"DBUS_SESSION_BUS_ADDRESS", address_},
              {"DISPLAY", nullptr},
              {"WAYLAND_DISPLAY", nullptr}};
}

testing_support::ProcResult KeyringSession::secret_tool(const std::vector<std::string>& args,
                                                        const std::string& input) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each call runs secret-tool against this session's HOME and bus address.
  return testing_support::run_program(argv, input,
                                      {{"HOME", home_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", address_}});
}

std::string KeyringSession::stored_key() const {
  // Returns secret-tool's stdout for that service and username.
  return secret_tool({"lookup", "service", "mcp-quorvel", "username", "fernet-key"}).out;
}

// Its result is ignored.
void KeyringSession::clear_key() const { secret_tool({"clear", "service", "mcp-quorvel", "username", "fernet-key"}); }

void KeyringSession::lock_login() const {
  const auto r = testing_support::run_program(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"},
      "", {{"DBUS_SESSION_BUS_ADDRESS", address_}});
  // Throws with dbus-send's stderr when the Lock call fails.
  if (r.status != 0) throw std::runtime_error("cannot lock the login collection: " + r.err);
}

}  // namespace secrets_test
