/*
 * Starts, stops and inspects server processes, using a PID file per server kept directly in etc/.
 * resolve_launch joins the registry record, the server directory and the effective port into an
 * argv that start_service and generate_autostart share. start skips spawning when the recorded PID
 * is still the server. stop signals only a PID that still belongs to the server and removes the
 * PID file either way. For querydb, credentials reach the process only through its environment,
 * filled from the secret store.
 */
#include "core/services.h"

#include <charconv>
#include <variant>

#include "core/mcp_registry.h"
#include "core/platform.h"
#include "core/server_config.h"
#include "util/fs.h"
#include "util/text.h"

namespace core::services {

using util::Doc;
using platform::path_text;

namespace {

fs::path pid_file(const fs::path& etc_dir, const std::string& name) { return etc_dir / (name + ".pid"); }

// A PID file only ever sits directly inside etc/.
bool has_pid_file_name(const std::string& name) {
  // Refusing "/", "\" and ":" keeps the file inside etc/, so "../x" is rejected.
  return !name.empty() && name.find_first_of("/\\:") == std::string::npos;
}

bool valid_port(long long port) { return port >= 1 && port <= 65535; }

// The recorded process is there and is the server; with no server directory
// to check against, a live process counts.
bool is_running(long pid, const std::optional<fs::path>& server_dir) {
  if (!proc::pid_alive(pid)) return false;
  // is_server_process decides whether a live PID still belongs to the server directory.
  return !server_dir || is_server_process(pid, *server_dir);
}

struct Launch {
  mcp_registry::ServerSpec spec;
  fs::path server_dir;
  long long port = 0;
  proc::Argv argv;
};

// The registry record, server directory, effective port and command; an
// error document when the name is not known or the port cannot be one.
std::variant<Launch, Doc> resolve_launch(const Runtime& rt, const std::string& name, std::optional<long long> port) {
  const auto spec = mcp_registry::get(name);
  if (!spec) return util::error("unknown server '" + name + "'");
  // An absent port or 0 takes the registry default.
  Launch l{*spec, rt.layout.server_dir(name), port && *port != 0 ? *port : spec->default_port, {}};
  // An effective port of 0, which comes from a registry default of 0, skips the range check.
  if (l.port != 0 && !valid_port(l.port))
    return util::error("port must be between 1 and 65535, not " + std::to_string(l.port));
  std::optional<fs::path> config;
  // A config path is passed only when the record names a config file.
  if (spec->config_file) config = rt.layout.etc_dir() / *spec->config_file;
  l.argv = mcp_registry::build_run_argv(*spec, l.server_dir, config, static_cast<int>(l.port));
  return l;
}

// Our own environment, plus for querydb the credentials of every profile as
// the variables its configuration names. Nothing of this is written down.
std::optional<proc::Env> server_environment(const Runtime& rt, const std::string& name) {
  // Every other server gets no explicit environment.
  if (name != "querydb") return std::nullopt;
  proc::Env env = own_environment();
  for (const auto& profile : rt.secrets.list_names()) {
    const auto record = rt.secrets.get(profile);
    auto field = [&](const char* key) -> std::string {
      if (!record) return "";
      const auto it = record->find(key);
      if (it == record->end() || it->is_null()) return "";
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    // A missing record or field still sets the variable, to "", so every placeholder in the
    // querydb file has a value.
    env[server_config::env_key(profile, "USER")] = field("ib_user");
    env[server_config::env_key(profile, "PASS")] = field("ib_password");
  }
  return env;
}

void append(util::Fields& fields, const Doc& more) {
  for (const auto& [key, value] : more.items()) fields.emplace_back(key, value);
}

}  // namespace

std::optional<long> read_pid(const fs::path& etc_dir, const std::string& name) {
  if (!has_pid_file_name(name)) return std::nullopt;
  std::string text;
  try {
    text = util::trim(util::fs::read_file(pid_file(etc_dir, name)));
  } catch (const std::exception&) {
    // Any read failure, a missing file included, reads as no PID.
    return std::nullopt;
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A leading "+" is skipped by hand because from_chars does not accept it. After trimming,
  // "+1234\n" gives 1234, while "12x" fails because end is not last.
  if (first != last && *first == '+') ++first;
  long pid = 0;
  const auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return pid;
}

Doc start(const fs::path& etc_dir, const fs::path& logs_dir, const std::string& name, const proc::Argv& argv,
          const fs::path& cwd, const std::optional<proc::Env>& env) {
  // The working directory serves as the server directory for the identity check.
  if (const auto pid = read_pid(etc_dir, name); pid && is_running(*pid, cwd))
    return Doc{{"name", name}, {"already_running", true}, {"pid", *pid}};
  const int pid = proc::spawn_detached(argv, cwd, logs_dir / (name + ".out.log"), env);
  fs::create_directories(etc_dir);
  // The PID file is written only after spawn_detached returns a PID.
  util::fs::write_file_atomic(pid_file(etc_dir, name), std::to_string(pid));
  return Doc{{"name", name}, {"started", true}, {"pid", pid}, {"command", proc::display(argv)}};
}

Doc stop(const fs::path& etc_dir, const std::string& name, const std::optional<fs::path>& server_dir) {
  const auto pid = read_pid(etc_dir, name);
  if (!pid) return Doc{{"name", name}, {"stopped", false}, {"reason", "no pid file"}};
  // A recorded PID now held by some other process is never signalled.
  const bool stopped = is_running(*pid, server_dir) && proc::kill_pid(*pid);
  std::error_code ec;
  // The file goes even when nothing was stopped, so a stale record does not linger.
  fs::remove(pid_file(etc_dir, name), ec);
  return Doc{{"name", name}, {"stopped", stopped}, {"pid", *pid}};
}

Doc status(const fs::path& etc_dir, const std::string& name, std::optional<long long> port,
           const std::optional<fs::path>& server_dir) {
  const auto pid = read_pid(etc_dir, name);
  const bool running = pid && is_running(*pid, server_dir);
  Doc listening = nullptr;
  // No port, or port 0, leaves "port_listening" null. An out-of-range port gives false without a
  // probe.
  if (port && *port != 0) listening = valid_port(*port) && proc::port_listening(static_cast<int>(*port));
  return Doc{{"name", name},
             {"pid", pid ? Doc(*pid) : Doc(nullptr)},
             {"running", running},
             {"port", port ? Doc(*port) : Doc(nullptr)},
             {"port_listening", listening}};
}

Doc autostart_definition(const std::string& name, const proc::Argv& argv, const fs::path& cwd,
                         const std::string& os_name) {
  const std::string service = "mcp-" + name;
  // On Windows the answer is a list of nssm commands, with the executable quoted apart from its
  // arguments and both output streams sent to one log in the working directory.
  if (os_name == "windows") {
    const std::string dir = path_text(cwd);
    const std::string exe = argv.empty() ? "" : argv.front();
    const proc::Argv rest = argv.empty() ? proc::Argv{} : proc::Argv(argv.begin() + 1, argv.end());
    const std::string log = "\"" + dir + "\\" + name + ".out.log\"";
    return Doc{{"manager", "nssm"},
               {"commands",
                {"nssm install " + service + " \"" + exe + "\" " + proc::display(rest),
                 "nssm set " + service + " AppDirectory \"" + dir + "\"", "nssm set " + service + " AppStdout " + log,
                 "nssm set " + service + " AppStderr " + log, "nssm start " + service}}};
  }
  std::string dir = path_text(cwd);
  // The unit text uses forward slashes even when the path came with backslashes.
  for (auto& c : dir)
    if (c == '\\') c = '/';
  const std::string unit = "[Unit]\nDescription=" + service + " (1C MCP stack)\nAfter=network.target\n\n[Service]\n" +
                           "WorkingDirectory=" + dir + "\nExecStart=" + proc::display(argv) +
                           "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target";
  return Doc{{"manager", "systemd"}, {"unit_file", "/etc/systemd/system/" + service + ".service"}, {"unit", unit}};
}

Doc start_service(const Runtime& rt, const std::string& name, std::optional<long long> port, bool execute) {
  auto resolved = resolve_launch(rt, name, port);
  if (auto* failure = std::get_if<Doc>(&resolved)) return *failure;
  const Launch& l = std::get<Launch>(resolved);
  std::error_code ec;
  if (!fs::exists(proc::venv_python(l.server_dir), ec))
    return util::error("server not installed: " + path_text(l.server_dir) + " — run install_mcp_server first");
  // A dry run answers before anything is spawned or audited.
  if (!execute)
    return util::ok({{"name", name},
                     {"dry_run", true},
                     {"command", proc::display(l.argv)},
                     {"cwd", path_text(l.server_dir)}});
  // The querydb credentials are built only here, at launch time.
  const Doc result = start(rt.layout.etc_dir(), rt.layout.logs_dir(), name, l.argv, l.server_dir,
                           server_environment(rt, name));
  // The audit says "ok" even when start found the server already running.
  rt.audit.record("start_service", Doc{{"name", name}, {"port", l.port}}, "ok");
  util::Fields fields{{"port", l.port}};
  append(fields, result);
  return util::ok(std::move(fields));
}

Doc stop_service(const Runtime& rt, const std::string& name) {
  const Doc result = stop(rt.layout.etc_dir(), name, rt.layout.server_dir(name));
  rt.audit.record("stop_service", Doc{{"name", name}}, result["stopped"] == true ? "ok" : "noop");
  util::Fields fields;
  append(fields, result);
  return util::ok(std::move(fields));
}

Doc service_status(const Runtime& rt, const std::string& name, std::optional<long long> port) {
  std::optional<long long> effective;
  // A port of 0 counts as none and takes the registry default. An unknown name with no port
  // reports a null port.
  if (port && *port != 0) effective = *port;
  else if (const auto spec = mcp_registry::get(name)) effective = spec->default_port;
  util::Fields fields;
  append(fields, status(rt.layout.etc_dir(), name, effective, rt.layout.server_dir(name)));
  return util::ok(std::move(fields));
}

Doc generate_autostart(const Runtime& rt, const std::string& name, std::optional<long long> port) {
  auto resolved = resolve_launch(rt, name, port);
  if (auto* failure = std::get_if<Doc>(&resolved)) return *failure;
  const Launch& l = std::get<Launch>(resolved);
  util::Fields fields{{"name", name}};
  // The current OS decides between the nssm form and the systemd form.
  append(fields, autostart_definition(name, l.argv, l.server_dir, platform::current_os()));
  return util::ok(std::move(fields));
}

}  // namespace core::services
