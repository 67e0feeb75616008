/*
 * Collects every family's tools, throws std::logic_error on a name missing from CATALOGUE or seen
 * twice, and returns the rest in catalogue order, each with its handler wrapped by scrubbed.
 */
#include "tools/catalogue.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "tools/_common.h"

namespace tools {

std::vector<mcp::Tool> all_tools() {
  std::vector<mcp::Tool> found;
  add_bundle_tools(found);
  add_shell_tools(found);
  add_discovery_tools(found);
  add_profile_tools(found);
  add_onec_tools(found);
  add_test_tools(found);
  add_runtime_tools(found);
  add_mcp_tools(found);
  add_server_tools(found);
  add_provision_tools(found);
  add_stack_tools(found);

  std::map<std::string, mcp::Tool> by_name;
  for (auto& t : found) {
    if (std::find(CATALOGUE.begin(), CATALOGUE.end(), t.name) == CATALOGUE.end())
      throw std::logic_error("tool '" + t.name + "' is not in the catalogue");
    if (!by_name.emplace(t.name, std::move(t)).second) throw std::logic_error("tool '" + t.name + "' registered twice");
  }
  std::vector<mcp::Tool> ordered;
  for (auto name : CATALOGUE) {
    auto it = by_name.find(std::string(name));
    // Catalogue names that no family registered are skipped, so the result may hold fewer than 41
    // tools.
    if (it != by_name.end()) ordered.push_back(scrubbed(std::move(it->second)));
  }
  return ordered;
}

}  // namespace tools
