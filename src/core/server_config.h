#pragma once
// Generating a stack server's configuration and keeping the connector's
// registry of servers. Each operation answers the tool's own result document
// and writes the tool's audit record; the MCP tools and the bundle
// orchestration both call these, so a bundle install and a step-by-step one
// behave alike.
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "util/cancel.h"
#include "util/result.h"

namespace core::server_config {

// The environment variable carrying one credential of a profile to the
// querydb server: "QV_<SLUG>_<suffix>", the slug being the profile name with
// every run of non-alphanumeric ASCII made one "_", trimmed of "_" and
// upper-cased.
std::string env_key(const std::string& profile_name, const std::string& suffix);

// configure_mcp_server: onec defaults, the querydb file from credential
// profiles, or the syntax index build (which alone honours `execute`).
util::Doc configure_mcp_server(const Runtime& rt, const std::string& name,
                               const std::optional<std::vector<std::string>>& profiles, std::optional<bool> rag,
                               bool execute, const util::Cancel* cancel = nullptr);

// register_in_connector: the address defaults to http://127.0.0.1:<port>,
// the port from the argument or the registry.
util::Doc register_in_connector(const Runtime& rt, const std::string& name, const std::optional<std::string>& address,
                                std::optional<long long> port);

// unregister_from_connector: an error document when the name was not there.
util::Doc unregister_from_connector(const Runtime& rt, const std::string& name);

// configure_connector: sets what is given, always rewrites the file, answers
// the redacted view (the token is never shown).
util::Doc configure_connector(const Runtime& rt, const std::optional<std::string>& relay_url,
                              const std::optional<std::string>& token);

}  // namespace core::server_config
