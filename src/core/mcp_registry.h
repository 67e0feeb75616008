#pragma once
// The stack servers this system knows: where their code comes from, how they
// are installed, which generated configuration they read and how they are
// launched. Every lifecycle operation that takes a relay name looks it up here.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace core::mcp_registry {

struct ServerSpec {
  std::string name;  // relay name, also the directory under servers/
  std::string repo;  // built-in git repository (see repo_url for the effective one)
  int default_port = 0;  // 0: the server does not listen
  std::optional<std::string> config_file;  // file name under etc/, absent when it reads none
  std::vector<std::string> run_template;  // tokens with {python}, {config}, {port}
  std::string install = "editable";  // "editable" or "requirements"
  std::string subdir;  // where code and requirements live inside the tree; empty = top
};

// The four known servers in their fixed order.
const std::vector<ServerSpec>& KNOWN();

// The record registered under exactly this name (case-sensitive).
std::optional<ServerSpec> get(const std::string& name);

// Known names sorted, e.g. ['connector', 'onec', 'querydb', 'syntax'].
std::string known_names_text();

// The repository to clone: the operator's `server_repos` entry for the
// server when present and non-empty, else the built-in one.
std::string repo_url(const ServerSpec& spec, const config::Settings& settings);

// The launch command: placeholders replaced, `.py` tokens put under subdir,
// empty tokens dropped (so an absent config passes no empty argument).
std::vector<std::string> build_run_argv(const ServerSpec& spec, const std::filesystem::path& server_dir,
                                        const std::optional<std::filesystem::path>& config_path, int port);

}  // namespace core::mcp_registry
