// Install profiles and whole-bundle provisioning.
#include "core/installer.h"
#include "core/profiles.h"
#include "core/runtime.h"
#include "tools/_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

// Every call after the first returns a ToolResult whose only set field is made: text and
// structured stay empty and is_error stays false. The static is built on the first call, and C++
// makes that build happen once even when two first calls race.
mcp::ToolResult list_install_profiles(const mcp::Args&, mcp::CallContext&) {
  // The profiles are compiled in, so the answer never changes: it is made
  // once, and every call shares it.
  static const auto made = [] {
    // Keys are profile names in PROFILES order, each mapped to its describe output; room for every
    // profile is reserved before the loop fills the object.
    Doc profiles = Doc::object();
    profiles.get_ref<Doc::object_t&>().reserve(core::profiles::PROFILES().size());
    for (const auto& p : core::profiles::PROFILES()) profiles[p.name] = core::profiles::describe(p);
    // make_answer also writes the wire form once here, so later calls neither rebuild the document
    // nor serialise it again.
    return mcp::make_answer(
        answer(ok({{"count", core::profiles::PROFILES().size()}, {"profiles", std::move(profiles)}})));
  }();
  mcp::ToolResult shared;
  shared.made = made;
  return shared;
}

// The options hold a pointer to this call's cancel flag and a callback that captures the context
// by reference, so they are good only while this handler runs. Each step becomes one progress
// report: step 2 of 5 with component onec, action install and status ok is reported as 2, 5 and
// "onec install: ok"; a status that is not a string shows as "?".
mcp::ToolResult provision_bundle(const mcp::Args& args, mcp::CallContext& context) {
  core::bundle::Options options;
  options.cancel = &context.cancel;
  options.on_step = [&context](std::size_t n, std::size_t total, const Doc& entry) {
    context.progress(static_cast<double>(n), static_cast<double>(total),
                     entry["component"].get<std::string>() + " " + entry["action"].get<std::string>() + ": " +
                         (entry["status"].is_string() ? entry["status"].get<std::string>() : "?"));
  };
  // bundle_dir and base_url arrive as nullopt when left out; start and execute default to false,
  // so a call that names only profile gets the plan back.
  return answer(core::installer::provision_bundle(core::get_runtime(), args.str("profile"), args.opt_str("bundle_dir"),
                                                  args.opt_str("base_url"), args.flag("start"), args.flag("execute"),
                                                  options));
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
  // Set after push_back because the brace list fills only the first five fields. from_memory fits
  // here because, once built, the handler only copies a shared pointer.
  out.back().from_memory = true;
  out.push_back(
      {"provision_bundle",
       "Install a whole install profile in one call: for each component install it, configure it, register it in "
       "the connector and produce its autostart definition (NSSM/systemd text, not applied), optionally start it. "
       "Dry run by default: returns the ordered plan (which components, whether each comes from a bundle or from "
       "git, where dependencies come from, what each step does). execute=true runs the plan through the same "
       "audited lifecycle tools (install_mcp_server, configure_mcp_server, register_in_connector, "
       "generate_autostart, start_service) and reports every step. Steps that need input supplied later are marked "
       "deferred, not failed: querydb needs credential profiles (set_profile), syntax a staged .hbk "
       "(provision_syntax_docs); once that exists, re-run configure_mcp_server for that server, since everything "
       "else is already in place.",
       {mcp::required("profile", ParamType::String, "Install profile name, as listed by list_install_profiles."),
        mcp::optional("bundle_dir", ParamType::String, nullptr,
                      "Local directory of component sources (vendor/servers/<name> or <name>), with an optional "
                      "wheelhouse under wheels/<platform>, for an offline install. Without it the sources packaged "
                      "with the program are used, else git."),
        mcp::optional("base_url", ParamType::String, nullptr,
                      "Release-host base address (or a manifest's own location) from which the portable Python and "
                      "a per-platform wheelhouse are taken; artifacts are checked against their SHA-256."),
        mcp::optional("start", ParamType::Boolean, false,
                      "Also start each server (not the connector) as a background process after installing it."),
        mcp::optional("execute", ParamType::Boolean, false, "Actually run; false returns the plan only.")},
       {.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
       provision_bundle});
}

}  // namespace tools
