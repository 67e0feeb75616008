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

// What a connecting agent is told about using this server; with read_only a
// closing paragraph says what read-only mode refuses.
std::string server_instructions(const std::string& stack_root, bool read_only = false);

// Whether a call may run in read-only mode: the tool only reads, or it has an
// `execute` flag that is false for this call (a dry run).
bool read_only_allows(const mcp::Tool& tool, const mcp::Args& args);

// The catalogue as read-only mode serves it: every tool still listed with its
// honest annotations, but the handler of each one that can change the host
// refuses (and audits) any call read_only_allows() rejects, and its
// description says so.
std::vector<mcp::Tool> guard_read_only(std::vector<mcp::Tool> tools);

// The catalogue as a Markdown table: name, what the call does to the host,
// parameters with type and default, and the first sentence of the description.
std::string catalogue_markdown(const std::vector<mcp::Tool>& tools);
std::string catalogue_markdown();  // of all_tools()

}  // namespace tools
