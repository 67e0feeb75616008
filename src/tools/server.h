#pragma once
// Assembly of the MCP server: runtime context, identity, instructions and the
// tool catalogue.
#include <memory>
#include <string>

#include "config/settings.h"
#include "mcp/server.h"

namespace tools {

inline constexpr const char* kServerName = "mcp-quorvel";

// Initialises the runtime context (creating the stack skeleton) and returns
// the server with every landed tool in catalogue order.
std::unique_ptr<mcp::Server> create_server(const config::Settings& settings);

// What a connecting agent is told about using this server.
std::string server_instructions(const std::string& stack_root);

}  // namespace tools
