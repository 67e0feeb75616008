// Stack server lifecycle: installation.
#include "core/provisioning.h"
#include "core/runtime.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

// Copies each argument into the request. The optional strings arrive as nullopt when left out,
// which leaves the provisioning code to apply a known server's repository and install mode. name
// is required, so validation has already made sure it is present.
mcp::ToolResult install_mcp_server(const mcp::Args& args, mcp::CallContext& context) {
  core::provisioning::InstallRequest request;
  request.name = args.str("name");
  request.repo = args.opt_str("repo");
  request.source_path = args.opt_str("source_path");
  request.ref = args.opt_str("ref");
  request.install = args.opt_str("install");
  request.find_links = args.opt_str("find_links");
  request.execute = args.flag("execute");
  // The cancel flag is passed by address and is valid only for this call; the returned document
  // becomes both the text and the structured content.
  return answer(core::provisioning::install_mcp_server(core::get_runtime(), request, &context.cancel));
}

}  // namespace

// execute defaults to false, so a call that names only name returns the plan. open_world is set
// because the install may clone from git or fetch dependencies. The tool is not from_memory: it
// waits on processes and the network, so it runs on a worker.
void add_mcp_tools(std::vector<mcp::Tool>& out) {
  out.push_back(
      {"install_mcp_server",
       "Install an MCP stack server under servers/<name>: fetch its code (a shallow git clone, or a copy of a local "
       "source directory), create a virtual environment inside it and install its dependencies. Dry run by default: "
       "returns the step plan (clone or copy, environment, dependency installation) and touches nothing; "
       "execute=true installs. A known name (onec, querydb, syntax, connector) needs no repository.",
       {mcp::required("name", ParamType::String, "Relay name: a known server name or any other single directory name."),
        mcp::optional("repo", ParamType::String, nullptr,
                      "Git repository URL; defaults to the known server's repository."),
        mcp::optional("source_path", ParamType::String, nullptr,
                      "Local source directory to copy instead of cloning (offline installs)."),
        mcp::optional("ref", ParamType::String, nullptr, "Git branch or tag; used only with a git source."),
        mcp::optional("install", ParamType::String, nullptr,
                      "\"editable\" (pip install -e) or \"requirements\" (pip install -r); defaults to the known "
                      "server's mode, else editable."),
        mcp::optional("find_links", ParamType::String, nullptr,
                      "A wheelhouse (local directory or http(s) index) to resolve dependencies from with no other "
                      "index: for offline or release-host installs."),
        mcp::optional("execute", ParamType::Boolean, false, "Actually install; false returns the plan.")},
       {.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
       install_mcp_server});
}

}  // namespace tools
