// Host discovery: what this host is, which platform builds, infobases and
// stack servers it has. Read-only; nothing here is audited.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "core/connector_config.h"
#include "core/onec_env.h"
#include "core/platform.h"
#include "core/runtime.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;

// Copies each item into a JSON array in order; no items gives an empty array, not null.
Doc list_of(const std::vector<Doc>& items) {
  Doc out = Doc::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The summary keys are copied over the ok() document first, so the fields set after them win on
// any shared key.
mcp::ToolResult host_info(const mcp::Args&, mcp::CallContext&) {
  const auto& rt = core::get_runtime();
  Doc doc = ok();
  const Doc summary = platform::host_summary();
  for (const auto& [key, value] : summary.items()) doc[key] = value;
  // The error_code overload turns a missing or unreadable root into false instead of an exception.
  std::error_code ec;
  const bool exists = fs::exists(rt.layout.root, ec);
  doc["stack_root"] = platform::path_text(rt.layout.root);
  doc["stack_root_exists"] = exists;
  Doc disk = Doc::object();
  // When disk_usage gives nothing, disk stays an empty object rather than being left out, so
  // clients always find the key.
  if (const auto usage = platform::disk_usage(rt.layout.root)) {
    disk["total_gb"] = usage->total_gb;
    disk["free_gb"] = usage->free_gb;
  }
  doc["disk"] = disk;
  doc["relay_name"] = rt.settings.relay_name;
  doc["quorvel_endpoint"] = rt.settings.host + ":" + std::to_string(rt.settings.port);
  return answer(doc);
}

mcp::ToolResult list_platforms(const mcp::Args&, mcp::CallContext&) {
  const auto installs = platform::find_platforms();
  std::vector<Doc> platforms;
  for (const auto& p : installs) platforms.push_back(platform::as_dict(p));
  return answer(ok({{"count", installs.size()},
                    {"platforms", list_of(platforms)},
                    {"hbk", list_of(core::onec_env::list_hbk(installs))}}));
}

mcp::ToolResult list_infobases(const mcp::Args&, mcp::CallContext&) {
  const auto entries = core::onec_env::list_infobases();
  return answer(ok({{"count", entries.size()}, {"infobases", list_of(entries)}}));
}

// Lists the union of server directories and connector registrations, one entry per name, so a name
// in both appears once and a name in only one shows which half is missing.
mcp::ToolResult list_mcp_servers(const mcp::Args&, mcp::CallContext&) {
  const auto& layout = core::get_runtime().layout;
  const Doc registered = core::connector_config::registrations(layout.connector_config());

  std::set<std::string> installed;
  // These filesystem calls take no error_code, so an unreadable servers directory ends the call
  // with an exception; plain files there are not counted as installed.
  if (fs::is_directory(layout.servers_dir())) {
    for (const auto& entry : fs::directory_iterator(layout.servers_dir()))
      if (entry.is_directory()) installed.insert(platform::path_text(entry.path().filename()));
  }
  // std::set orders UTF-8 byte strings as their code points would order.
  std::set<std::string> names = installed;
  for (const auto& [name, address] : registered.items()) names.insert(name);

  Doc servers = Doc::array();
  // With directories onec and syntax and only onec registered, there are two entries: onec
  // installed and registered with its address, and syntax installed only, with an empty address.
  for (const auto& name : names) {
    const bool is_registered = registered.contains(name);
    Doc s = Doc::object();
    s["name"] = name;
    s["installed"] = installed.count(name) > 0;
    s["registered"] = is_registered;
    // An unregistered name gets an empty string here rather than a missing key.
    s["local_address"] = is_registered ? registered[name] : Doc("");
    servers.push_back(s);
  }
  // count is the size of the union, not of either source.
  return answer(ok({{"count", names.size()}, {"servers", servers}}));
}

// Shared by all four discovery tools: none changes anything, and repeating a call gives the same
// answer as long as the host stays unchanged.
constexpr mcp::Annotations READ_ONLY{.read_only = true, .destructive = false, .idempotent = true, .open_world = false};

}  // namespace

// None of the four takes parameters or is marked from_memory, since each reads the filesystem or
// host state.
void add_discovery_tools(std::vector<mcp::Tool>& out) {
  out.push_back({"host_info",
                 "Describe this host: the operating system, architecture, hostname and build interpreter version, the "
                 "managed stack root (where everything this server keeps lives) and the free disk space there. Call "
                 "it first on a new host: it tells where everything is kept and how much room is left for backups "
                 "and clones.",
                 {},
                 READ_ONLY,
                 host_info});
  out.push_back({"list_platforms",
                 "List the installed 1C:Enterprise platform builds, newest first, each with its version and the "
                 "resolved paths of 1cv8, ibcmd and rac (null where a program is absent) - the programs that the "
                 "infobase tools drive. Also lists the .hbk help files found beside the builds, the input of the "
                 "syntax server.",
                 {},
                 READ_ONLY,
                 list_platforms});
  out.push_back({"list_infobases",
                 "List the infobases this host knows from its ibases.v8i lists, each with its name, its kind (file or "
                 "server), its connection target and the list file it came from. Discovery only: it connects to "
                 "nothing.",
                 {},
                 READ_ONLY,
                 list_infobases});
  out.push_back({"list_mcp_servers",
                 "List the MCP servers provisioned in this stack. Cross-references the connector's registrations "
                 "(connector.config.json in the etc directory) with the directories under servers, so you see what "
                 "is installed, what is registered for the relay (with its local address) and what is missing.",
                 {},
                 READ_ONLY,
                 list_mcp_servers});
}

}  // namespace tools
