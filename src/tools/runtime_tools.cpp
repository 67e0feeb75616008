// Staging a portable interpreter for building stack-server environments.
#include "core/pyenv.h"
#include "core/runtime.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

// Handler for the provision_runtime tool: reads source, the force flag and the optional sha256
// from the call's arguments and passes them, with the shared runtime, to
// core::pyenv::provision_runtime.
mcp::ToolResult provision_runtime(const mcp::Args& args, mcp::CallContext& context) {
  const auto& rt = core::get_runtime();
  // The address of the call context's cancel member goes along as the last argument, and answer
  // wraps whatever document the staging returns.
  return answer(core::pyenv::provision_runtime(rt, args.str("source"), args.flag("force"), args.opt_str("sha256"),
                                               &context.cancel));
}

}  // namespace

// Appends the single tool this file defines. Its annotations mark it as changing the host and
// destructive, since force replaces a staged runtime. It is not idempotent, and it is open-world
// because source may be an http(s) URL.
void add_runtime_tools(std::vector<mcp::Tool>& out) {
  out.push_back(
      {"provision_runtime",
       "Stage a portable Python interpreter under <stack_root>/runtime, so that installed MCP servers can build "
       "their venvs on a host without a system Python. source may be a local directory (copied), a local archive "
       "(.tar.gz, .tgz, .tar, .tar.bz2, .tar.xz, .zip) or an http(s) URL of such an archive; an http(s) URL needs "
       "sha256, and the download is verified before anything is unpacked. Archive members that would land outside "
       "the runtime directory, links pointing out of it and special files are refused. When an interpreter is "
       "already staged nothing changes unless force=true, which replaces the staged runtime.",
       {mcp::required("source", ParamType::String, "Local directory, local archive, or http(s) URL of an archive."),
        mcp::optional("force", ParamType::Boolean, false, "Replace an interpreter that is already staged."),
        mcp::optional("sha256", ParamType::String, nullptr,
                      "Expected SHA-256 of the archive (hexadecimal); required for an http(s) source.")},
       {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
       provision_runtime});
}

}  // namespace tools
