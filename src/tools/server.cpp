#include "tools/server.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "tools/catalogue.h"
#include "util/log.h"

namespace tools {

std::string server_instructions(const std::string& stack_root) {
  return fmt::format(
      "Provisioning and operations agent for a 1C:Enterprise server. This server manages the MCP stack under {} "
      "and drives the 1C command line (1cv8 in DESIGNER, ENTERPRISE and CREATEINFOBASE modes, and ibcmd). "
      "Credentials live in named profiles on this host and are never returned by any tool — reference them by "
      "name.\n"
      "\n"
      "Where to begin: start with host_info, then list_platforms, list_infobases and list_mcp_servers to learn the "
      "ground truth before acting. Store credentials with set_profile and reference them by name afterwards.\n"
      "\n"
      "1C operations take a credential profile name and default to the newest installed platform, overridable "
      "with platform_version. The read-only ones (check_config, list_extensions, backup_infobase, dump_extension, "
      "prepare_config_source, update_config_source) run directly. The mutating ones (load_extension, "
      "update_db_config, delete_extension, restore_infobase, clone_infobase) DEFAULT TO DRY-RUN: they return the "
      "exact command, and you must pass execute=true to actually run.\n"
      "\n"
      "Tools by group. Discovery: host_info, list_platforms, list_infobases, list_mcp_servers. Profiles: "
      "list_profiles, describe_profile, set_profile, delete_profile. 1C operations: check_config, list_extensions, "
      "backup_infobase, dump_extension, load_extension, update_db_config, delete_extension, restore_infobase, "
      "clone_infobase. Service sources: prepare_config_source, update_config_source, list_config_sources, "
      "provision_syntax_docs.\n"
      "\n"
      "One-shot install: list_install_profiles shows the presets full, metadata, lite and live-db. "
      "provision_bundle installs a whole install profile, dry run by default, covering install, configure, "
      "register and autostart for the whole set; prefer it to the per-server calls when standing up a fresh "
      "host.\n"
      "\n"
      "Stack server lifecycle, for the known servers onec, querydb, syntax and connector: install_mcp_server (dry "
      "run by default; it clones, creates a virtual environment and installs dependencies), configure_mcp_server, "
      "register_in_connector, unregister_from_connector, configure_connector, start_service, stop_service, "
      "service_status, generate_autostart.\n"
      "\n"
      "Client-server operations through ibcmd for server credential profiles, direct to the DBMS, dry run by "
      "default: server_backup_infobase, server_restore_infobase, server_clone_infobase, server_load_extension, "
      "server_update_db_config, server_config_export. ibcmd needs the 1C server components — absent on "
      "client-only hosts.\n"
      "\n"
      "Tests and escape hatch: run_tests runs Vanessa Automation, dry run by default, with check_config as the "
      "baseline check; run_shell is the escape hatch (gated — dry-run default, optional allowlist, audited).",
      stack_root);
}

std::unique_ptr<mcp::Server> create_server(const config::Settings& settings) {
  const core::Runtime& rt = core::init(settings);
  const std::string root = rt.layout.root.string();
  util::log::info("server", "stack_root={}  relay_name={}  secret_backend={}", root, settings.relay_name,
                  settings.secret_backend);
  return std::make_unique<mcp::Server>(mcp::ServerInfo{kServerName, QUORVEL_VERSION, server_instructions(root)},
                                       all_tools());
}

}  // namespace tools
