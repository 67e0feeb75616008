#pragma once
// The tool catalogue: one ordered table of the 41 tool names. Families add
// their tools in any order; the server always lists them in this order.
#include <array>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace tools {

inline constexpr std::array<std::string_view, 41> CATALOGUE = {
    "host_info",           "list_platforms",          "list_infobases",          "list_mcp_servers",
    "list_profiles",       "describe_profile",        "set_profile",             "delete_profile",
    "check_config",        "list_extensions",         "backup_infobase",         "dump_extension",
    "load_extension",      "update_db_config",        "delete_extension",        "restore_infobase",
    "clone_infobase",      "prepare_config_source",   "update_config_source",    "list_config_sources",
    "provision_syntax_docs", "list_install_profiles", "provision_bundle",        "provision_runtime",
    "install_mcp_server",  "configure_mcp_server",    "register_in_connector",   "unregister_from_connector",
    "configure_connector", "start_service",           "stop_service",            "service_status",
    "generate_autostart",  "server_backup_infobase",  "server_restore_infobase", "server_clone_infobase",
    "server_load_extension", "server_update_db_config", "server_config_export",  "run_tests",
    "run_shell",
};

// Every tool of every family that has landed, in catalogue order. Throws
// std::logic_error when a family registers a name outside the catalogue or
// registers a name twice.
std::vector<mcp::Tool> all_tools();

// Families (one file each under tools/). Each appends its tools.
void add_bundle_tools(std::vector<mcp::Tool>& out);
void add_shell_tools(std::vector<mcp::Tool>& out);
void add_discovery_tools(std::vector<mcp::Tool>& out);
void add_profile_tools(std::vector<mcp::Tool>& out);
void add_onec_tools(std::vector<mcp::Tool>& out);
void add_test_tools(std::vector<mcp::Tool>& out);
void add_runtime_tools(std::vector<mcp::Tool>& out);
void add_mcp_tools(std::vector<mcp::Tool>& out);
void add_server_tools(std::vector<mcp::Tool>& out);
void add_provision_tools(std::vector<mcp::Tool>& out);
void add_stack_tools(std::vector<mcp::Tool>& out);

}  // namespace tools
