// Install profiles and whole-bundle provisioning.
#include "core/profiles.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

mcp::ToolResult list_install_profiles(const mcp::Args&, mcp::CallContext&) {
  Doc profiles = Doc::object();
  for (const auto& p : core::profiles::PROFILES()) profiles[p.name] = core::profiles::describe(p);
  return answer(ok({{"count", core::profiles::PROFILES().size()}, {"profiles", profiles}}));
}

}  // namespace

void add_bundle_tools(std::vector<mcp::Tool>& out) {
  out.push_back({"list_install_profiles",
                 "List the available install profiles (component presets: full, metadata, lite, live-db) and what "
                 "each contains: its components in install order, whether onec runs with semantic search (rag), and "
                 "a note.",
                 {},
                 {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
                 list_install_profiles});
}

}  // namespace tools
