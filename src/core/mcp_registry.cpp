/*
 * Holds the fixed table of known stack servers and the helpers that read it: lookup by name, the
 * sorted name list, the effective repository and the launch command. The table is built once, on
 * the first call to KNOWN(), and every other function here reads it through that call.
 * build_run_argv expands a server's run template into concrete arguments for its virtual
 * environment.
 */
#include "core/mcp_registry.h"

#include <algorithm>

#include "core/proc.h"
#include "util/text.h"

namespace core::mcp_registry {

namespace {
// Deployment defaults; operators point at their own mirrors through
// `server_repos` in quorvel.yaml.
constexpr const char* REPO_ONEC = "https://git.example.org/quorvel/onec.git";
constexpr const char* REPO_QUERYDB = "https://git.example.org/quorvel/querydb.git";
constexpr const char* REPO_SYNTAX = "https://git.example.org/quorvel/syntax.git";
constexpr const char* REPO_CONNECTOR = "https://git.example.org/quorvel/connector.git";
}  // namespace

// Fields follow ServerSpec's order: name, repo, port, config file, run template, install mode,
// subdir; connector listens on no port and keeps its code under connector/.
const std::vector<ServerSpec>& KNOWN() {
  static const std::vector<ServerSpec> table = {
      {"onec", REPO_ONEC, 8766, "onec.configs.yaml",
       {"{python}", "server.py", "--config-file", "{config}", "--transport", "sse", "--host", "127.0.0.1", "--port",
        "{port}"},
       "editable", ""},
      {"querydb", REPO_QUERYDB, 8768, "querydb.config.json",
       {"{python}", "server.py", "--config", "{config}", "--transport", "sse", "--host", "127.0.0.1", "--port",
        "{port}"},
       "editable", ""},
      {"syntax", REPO_SYNTAX, 8770, std::nullopt,
       {"{python}", "-m", "src.cli", "serve", "--transport", "sse", "--host", "127.0.0.1", "--port", "{port}"},
       "editable", ""},
      {"connector", REPO_CONNECTOR, 0, "connector.config.json", {"{python}", "connector.py", "{config}"},
       "requirements", "connector"},
  };
  return table;
}

// A linear search that returns a copy of the matching record.
std::optional<ServerSpec> get(const std::string& name) {
  for (const auto& s : KNOWN())
    if (s.name == name) return s;
  return std::nullopt;
}

std::string known_names_text() {
  std::vector<std::string> names;
  for (const auto& s : KNOWN()) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  return util::quoted_list(names);
}

std::string repo_url(const ServerSpec& spec, const config::Settings& settings) {
  const auto it = settings.server_repos.find(spec.name);
  // The operator's value is trimmed, so an entry of only spaces falls back to the built-in
  // repository.
  if (it != settings.server_repos.end() && !util::trim(it->second).empty()) return util::trim(it->second);
  return spec.repo;
}

std::vector<std::string> build_run_argv(const ServerSpec& spec, const std::filesystem::path& server_dir,
                                        const std::optional<std::filesystem::path>& config_path, int port) {
  const std::string python = proc::venv_python(server_dir).string();
  std::vector<std::string> out;
  // Example: connector's {python} connector.py {config} with a config gives <venv python>
  // connector/connector.py <config>; without a config that token comes out empty and is dropped.
  for (const auto& token : spec.run_template) {
    std::string value;
    if (token == "{python}")
      value = python;
    else if (token == "{config}")
      value = config_path ? std::filesystem::path(*config_path).make_preferred().string() : std::string();
    else if (token == "{port}")
      value = std::to_string(port);
    else if (!spec.subdir.empty() && util::ends_with(token, ".py"))
      value = spec.subdir + "/" + token;
    else
      value = token;
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace core::mcp_registry
