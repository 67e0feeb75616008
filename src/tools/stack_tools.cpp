// Configuring, registering and supervising installed stack servers. The work
// lives in core/server_config and core/services, which the bundle
// orchestration calls too; these handlers only read their arguments.
#include "core/runtime.h"
#include "core/server_config.h"
#include "core/services.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

namespace sc = core::server_config;
namespace sv = core::services;
using mcp::optional;
using mcp::required;

// Returns nullopt only when the call gave no port; any given value, 0 included, is passed on
// unchanged, so the 0-means-registry-default rule in the port description must be applied by the
// callee and not here.
std::optional<long long> opt_port(const mcp::Args& a) {
  const auto p = a.opt_integer("port");
  return p ? std::optional<long long>(*p) : std::nullopt;
}

// Both profiles and rag are kept three-state: a null argument leaves the optional empty, so the
// callee can tell "not given" apart from an empty list or from false. The descriptions rely on
// that difference: no profiles means every stored profile for querydb, and no rag keeps the
// current onec setting. This is the only handler here that passes the call's cancellation flag on,
// so a long run such as the syntax index build can be stopped.
mcp::ToolResult configure_mcp_server(const mcp::Args& a, mcp::CallContext& ctx) {
  std::optional<std::vector<std::string>> profiles;
  // A non-null but empty list is still passed as a list, not as "not given".
  if (!a.is_null("profiles")) profiles = a.list("profiles");
  std::optional<bool> rag;
  if (!a.is_null("rag")) rag = a.flag("rag");
  return answer(
      sc::configure_mcp_server(core::get_runtime(), a.str("name"), profiles, rag, a.flag("execute"), &ctx.cancel));
}

// Address and port are forwarded as optionals. Deriving the default address from the port or the
// registry, and refusing a server outside the registry that has neither, are left to the callee.
mcp::ToolResult register_in_connector(const mcp::Args& a, mcp::CallContext&) {
  return answer(sc::register_in_connector(core::get_runtime(), a.str("name"), a.opt_str("address"), opt_port(a)));
}

// Only the connector entry is removed. A running server keeps running, so a stop needs
// stop_service as a separate call.
mcp::ToolResult unregister_from_connector(const mcp::Args& a, mcp::CallContext&) {
  return answer(sc::unregister_from_connector(core::get_runtime(), a.str("name")));
}

// Either setting may be omitted, and an omitted one reaches the callee as nullopt. The token goes
// in but, per the tool's description, the answer shows it only as ***set***.
mcp::ToolResult configure_connector(const mcp::Args& a, mcp::CallContext&) {
  return answer(sc::configure_connector(core::get_runtime(), a.opt_str("relay_url"), a.opt_str("token")));
}

// Unlike run_shell and run_tests, this tool's execute defaults to true, so a call that leaves it
// out starts the server.
mcp::ToolResult start_service(const mcp::Args& a, mcp::CallContext&) {
  return answer(sv::start_service(core::get_runtime(), a.str("name"), opt_port(a), a.flag("execute")));
}

// Stops by the PID recorded under etc/. The tool takes no port, unlike status and autostart.
mcp::ToolResult stop_service(const mcp::Args& a, mcp::CallContext&) {
  return answer(sv::stop_service(core::get_runtime(), a.str("name")));
}

mcp::ToolResult service_status(const mcp::Args& a, mcp::CallContext&) {
  return answer(sv::service_status(core::get_runtime(), a.str("name"), opt_port(a)));
}

mcp::ToolResult generate_autostart(const mcp::Args& a, mcp::CallContext&) {
  return answer(sv::generate_autostart(core::get_runtime(), a.str("name"), opt_port(a)));
}

}  // namespace

// The name and port parameter specs are built once and shared by every tool below that takes them,
// so a change to their text or defaults applies to all of them together.
void add_stack_tools(std::vector<mcp::Tool>& out) {
  const auto name = required("name", ParamType::String, "relay name of the stack server (onec, querydb, syntax, ...)");
  const auto port = optional("port", ParamType::Integer, nullptr, "TCP port; absent or 0 means the registry default");

  // execute here affects only the syntax build. For onec and querydb, only files are written,
  // whatever its value.
  out.push_back(
      {"configure_mcp_server",
       "Generate a stack server's configuration from stored credential profiles or staged sources. onec: ensure "
       "the server defaults (transport, host, port, configs) in etc/onec.configs.yaml; configuration exports are "
       "added by prepare_config_source; rag=false disables semantic search so that no embedding model is "
       "downloaded at run time. querydb: write etc/querydb.config.json from the given credential profiles (all of "
       "them when profiles is absent), with environment placeholders for the credentials, filled in when the "
       "server starts, so no secret is written to disk. syntax: build the server's SQLite index from the first "
       "staged data/hbk/*.hbk file (execute=false returns the build command only).",
       {name, optional("profiles", ParamType::StringList, nullptr, "querydb: credential profiles to configure"),
        optional("rag", ParamType::Boolean, nullptr, "onec: enable or disable semantic search; absent keeps it"),
        optional("execute", ParamType::Boolean, true, "syntax: run the index build; false returns the command")},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, configure_mcp_server});
  out.push_back(
      {"register_in_connector",
       "Register a server in the connector (etc/connector.config.json) so that the relay tunnels it. The address "
       "defaults to http://127.0.0.1:<port>, the port taken from the port argument or the registry; a server "
       "outside the registry needs address or port.",
       {name, optional("address", ParamType::String, nullptr, "local address, e.g. http://127.0.0.1:8766"), port},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, register_in_connector});
  // Marked destructive because it deletes a connector entry, yet idempotent because removing an
  // absent entry again changes nothing further.
  out.push_back({"unregister_from_connector",
                 "Remove a server from the connector file (etc/connector.config.json). The server itself is not "
                 "stopped.",
                 {name},
                 {.read_only = false, .destructive = true, .idempotent = true, .open_world = false},
                 unregister_from_connector});
  out.push_back(
      {"configure_connector",
       "Set the connector's relay URL and/or access token in etc/connector.config.json. The token is stored and "
       "never returned; the answer shows the connector's settings with the token as ***set***.",
       {optional("relay_url", ParamType::String, nullptr, "URL of the relay the connector connects to"),
        optional("token", ParamType::String, nullptr, "access token the connector presents to the relay")},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, configure_connector});
  out.push_back(
      {"start_service",
       "Start a provisioned (installed) stack server as a background process whose PID is tracked under etc/; its "
       "output goes to logs/<name>.out.log. A server already running is left as it is. querydb receives the "
       "credentials of the stored profiles through its environment only. execute=false returns the command and "
       "working directory without starting anything.",
       {name, port, optional("execute", ParamType::Boolean, true, "start it; false returns the command only")},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, start_service});
  // Destructive, since it ends a process and deletes its PID file.
  out.push_back({"stop_service",
                 "Stop a background stack server started by start_service, by the PID recorded under etc/, and "
                 "remove the PID file.",
                 {name},
                 {.read_only = false, .destructive = true, .idempotent = true, .open_world = false}, stop_service});
  // The only read-only ones are this and generate_autostart: status reads PID and port, and
  // autostart returns text without applying it.
  out.push_back({"service_status",
                 "Report whether a stack server is running: its recorded PID alive and its port listening on "
                 "127.0.0.1.",
                 {name, port},
                 {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
                 service_status});
  out.push_back(
      {"generate_autostart",
       "Produce a boot-time definition that runs a stack server: NSSM commands on Windows, a systemd unit on "
       "Linux. It is returned as text for the operator to apply and is not executed.",
       {name, port},
       {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}, generate_autostart});
}

}  // namespace tools
