#pragma once
// Supervising stack servers that run detached from this program: a PID file
// under etc/ is the only link to a started server, a port probe tells whether
// it serves, and a boot definition for the host's service manager is
// produced as text for the operator to apply.
#include <filesystem>
#include <optional>
#include <string>

#include "core/proc.h"
#include "core/runtime.h"
#include "util/result.h"

namespace core::services {

namespace fs = std::filesystem;

// The PID recorded in <etc_dir>/<name>.pid: absent when the file is missing,
// unreadable or not a decimal number, and for a name holding '/', '\' or ':'.
std::optional<long> read_pid(const fs::path& etc_dir, const std::string& name);

// True when a live process with this PID is the server started from
// server_dir: its command line starts with the server's interpreter, or its
// working directory is server_dir. Where the OS gives no such view, a live
// PID counts.
bool is_server_process(long pid, const fs::path& server_dir);

// This process's environment as a mapping (what a started server inherits).
proc::Env own_environment();

// Starts argv detached in cwd unless the recorded PID is a live server
// process: {name, already_running: true, pid} or
// {name, started: true, pid, command}. Output goes to
// <logs_dir>/<name>.out.log; the PID file is written after the start.
util::Doc start(const fs::path& etc_dir, const fs::path& logs_dir, const std::string& name, const proc::Argv& argv,
                const fs::path& cwd, const std::optional<proc::Env>& env = std::nullopt);

// Ends the recorded server and removes its PID file:
// {name, stopped: false, reason: "no pid file"} or {name, stopped, pid}.
// A recorded PID that is not the server (server_dir given) is never
// signalled.
util::Doc stop(const fs::path& etc_dir, const std::string& name,
               const std::optional<fs::path>& server_dir = std::nullopt);

// {name, pid, running, port, port_listening}; port_listening is null when
// no non-zero port is given.
util::Doc status(const fs::path& etc_dir, const std::string& name, std::optional<long long> port,
                 const std::optional<fs::path>& server_dir = std::nullopt);

// The boot definition for os_name "windows" (NSSM commands) or any other
// (a systemd unit): {manager, commands} or {manager, unit_file, unit}.
util::Doc autostart_definition(const std::string& name, const proc::Argv& argv, const fs::path& cwd,
                               const std::string& os_name);

// The tools' documents, audited as each tool is.
util::Doc start_service(const Runtime& rt, const std::string& name, std::optional<long long> port, bool execute);
util::Doc stop_service(const Runtime& rt, const std::string& name);
util::Doc service_status(const Runtime& rt, const std::string& name, std::optional<long long> port);
util::Doc generate_autostart(const Runtime& rt, const std::string& name, std::optional<long long> port);

}  // namespace core::services
