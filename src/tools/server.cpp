/*
 * Assembles the MCP server. create_server initialises the shared runtime, writes the agent
 * instructions and hands over the tool catalogue, passing it through guard_read_only when the
 * read_only setting is on. In read-only mode every tool stays listed, but each changing tool's
 * handler is replaced by a wrapper that asks read_only_allows. The wrapper runs the original
 * handler only for a dry run (execute=false); otherwise it logs, audits and returns the error text
 * from refusal. catalogue_markdown renders a tool list as a Markdown table, with effect,
 * params_cell and first_sentence filling its columns and cell keeping each value inside one table
 * row.
 */
#include "tools/server.h"

#include <fmt/format.h>

#include <cctype>

#include "core/runtime.h"
#include "core/scrub.h"
#include "tools/catalogue.h"
#include "tools/_common.h"
#include "util/log.h"

namespace tools {

namespace {

// server_instructions appends this only when read_only is on. Its leading blank lines separate it
// from the last paragraph, which ends in the placeholder it fills.
constexpr const char* kReadOnlyParagraph =
    "\n\nREAD-ONLY MODE is on (setting read_only): every tool is listed and read-only tools and dry runs "
    "(execute=false) answer as usual, but any call that would change this host is refused with an error — "
    "execute=true on any tool, run_shell execution, profile writes and deletes, connector and registry edits, "
    "service starts and stops, configuration generation and installs. Use dry runs to show what you would do.";

// Only a Boolean parameter named execute counts. A parameter of that name with another type is
// ignored, so such a tool is treated as having no dry run. The pointer refers into tool.params and
// is valid only while the tool lives.
const mcp::Param* execute_param(const mcp::Tool& tool) {
  for (const auto& p : tool.params)
    if (p.name == "execute" && p.type == mcp::ParamType::Boolean) return &p;
  return nullptr;
}

// Error text for a refused call. A tool with an execute flag is also told how to ask for a dry run
// instead.
std::string refusal(const mcp::Tool& tool) {
  if (execute_param(tool))
    return "read-only mode is on (setting 'read_only'): '" + tool.name +
           "' with execute=true would change this host and is refused; call it with execute=false for a dry run";
  return "read-only mode is on (setting 'read_only'): '" + tool.name + "' changes this host and is refused";
}

}  // namespace

// A tool annotated read-only always passes. Otherwise only a tool with an execute flag, called
// with execute false, passes. A changing tool without that flag is refused on every call.
bool read_only_allows(const mcp::Tool& tool, const mcp::Args& args) {
  if (tool.annotations.read_only) return true;
  // Arguments arrive validated with defaults filled in, so this is the value
  // the handler itself would act on.
  return execute_param(tool) && !args.flag("execute");
}

// Takes the catalogue by value and returns the modified copy, so the list it came from is not
// changed. Read-only tools are passed over untouched.
std::vector<mcp::Tool> guard_read_only(std::vector<mcp::Tool> tools) {
  for (auto& tool : tools) {
    if (tool.annotations.read_only) continue;
    // The suffix matches the two outcomes read_only_allows can give for this tool: dry runs only,
    // or nothing.
    tool.description += execute_param(tool)
                            ? " READ-ONLY MODE: only dry runs (execute=false) are answered; execute=true is refused."
                            : " READ-ONLY MODE: every call is refused.";
    // The initialisers run in order. First the original handler is moved into inner, then probe
    // copies name, params and annotations with an empty handler. That is all read_only_allows and
    // refusal read, so the wrapper never refers back to the tool entry it replaces.
    tool.handler = [inner = std::move(tool.handler), probe = mcp::Tool{tool.name, {}, tool.params, tool.annotations, {}}](
                       const mcp::Args& args, mcp::CallContext& ctx) -> mcp::ToolResult {
      if (read_only_allows(probe, args)) return inner(args, ctx);
      util::log::warning("server", "read-only mode refused a call of {}", probe.name);
      // The refusal goes to the audit with the raw arguments, outcome "refused" and note
      // "read_only". Refused calls therefore sit in the same log as calls that ran.
      core::get_runtime().audit.record(probe.name, args.raw(), "refused", "read_only");
      return answer(error(refusal(probe)));
    };
  }
  return tools;
}

namespace {

// Fits text into one Markdown table cell: each line break becomes a space and each pipe gets a
// backslash before it, so "a|b\nc" becomes "a\|b c".
std::string cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Up to the first full stop that ends a sentence, so that "e.g. x" or "1.2"
// do not cut it short.
std::string first_sentence(const std::string& text) {
  // A cut happens only at a full stop followed by whitespace. A full stop as the very last
  // character never cuts, and text without a qualifying stop is returned whole. For example, "Dump
  // it, e.g. fast. More" skips the stop in "e.g." and returns "Dump it, e.g. fast.".
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '.' || !std::isspace(static_cast<unsigned char>(text[i + 1]))) continue;
    const std::string before = text.substr(0, i + 1);
    if (before.ends_with("e.g.") || before.ends_with("i.e.") || before.ends_with("etc.")) continue;
    return before;
  }
  return text;
}

// The return after the switch covers a value outside the four listed enumerators.
const char* type_name(mcp::ParamType t) {
  switch (t) {
    case mcp::ParamType::String: return "string";
    case mcp::ParamType::Integer: return "integer";
    case mcp::ParamType::Boolean: return "boolean";
    case mcp::ParamType::StringList: return "list of strings";
  }
  return "string";
}

// For a tool with an execute flag, the column is worded from that flag's default, so the first
// half says what a call without execute does. A default of false gives "dry run; changes with
// execute=true".
std::string effect(const mcp::Tool& tool) {
  if (tool.annotations.read_only) return "read-only";
  if (const auto* e = execute_param(tool))
    return e->default_value == true ? "changes; dry run with execute=false" : "dry run; changes with execute=true";
  return "changes";
}

// Lists each parameter as name, type and then required, optional or its default, joined by <br> so
// the list stays in one cell. A default is shown as its JSON dump, so a false default prints
// "default `false`", and a null default prints ", optional".
std::string params_cell(const mcp::Tool& tool) {
  if (tool.params.empty()) return "—";
  std::string out;
  for (const auto& p : tool.params) {
    if (!out.empty()) out += "<br>";
    out += "`" + p.name + "` " + type_name(p.type);
    if (p.required)
      out += ", required";
    else if (p.default_value.is_null())
      out += ", optional";
    else
      out += ", default `" + p.default_value.dump() + "`";
  }
  return out;
}

}  // namespace

// Rows are numbered from 1 in the order of tools. The parameter and summary cells go through cell;
// the name and effect are inserted as they are.
std::string catalogue_markdown(const std::vector<mcp::Tool>& tools) {
  std::string out = "| # | Tool | Effect | Parameters | Summary |\n|---|---|---|---|---|\n";
  std::size_t n = 0;
  for (const auto& t : tools)
    out += fmt::format("| {} | `{}` | {} | {} | {} |\n", ++n, t.name, effect(t), cell(params_cell(t)),
                       cell(first_sentence(t.description)));
  return out;
}

// Table of the full catalogue as all_tools() returns it, without the read-only guard.
std::string catalogue_markdown() { return catalogue_markdown(all_tools()); }

// stack_root fills the first placeholder. The second takes the read-only paragraph, or nothing, in
// which case the text ends with the run_shell sentence.
std::string server_instructions(const std::string& stack_root, bool read_only) {
  return fmt::format(
      "Provisioning and operations agent for a 1C:Enterprise server. This server manages the MCP stack under {} "
      "and drives the 1C command line (1cv8 in DESIGNER, ENTERPRISE and CREATEINFOBASE modes, and ibcmd). "
      "Credentials live in named profiles on this host and are never returned by any tool — reference them by "
      "name.\n"
      "\n"
      "Where to begin: start with host_info, then list_platforms, list_infobases and list_mcp_servers to learn the "
      "ground truth before acting. Store credentials with set_profile and reference them by name afterwards.\n"
      "\n"
      "1C operations take a credential profile name and default to the newest installed platform, overridable "
      "with platform_version. The read-only ones (check_config, list_extensions, backup_infobase, dump_extension, "
      "prepare_config_source, update_config_source) run directly. The mutating ones (load_extension, "
      "update_db_config, delete_extension, restore_infobase, clone_infobase) DEFAULT TO DRY-RUN: they return the "
      "exact command, and you must pass execute=true to actually run.\n"
      "\n"
      "Tools by group. Discovery: host_info, list_platforms, list_infobases, list_mcp_servers. Profiles: "
      "list_profiles, describe_profile, set_profile, delete_profile. 1C operations: check_config, list_extensions, "
      "backup_infobase, dump_extension, load_extension, update_db_config, delete_extension, restore_infobase, "
      "clone_infobase. Service sources: prepare_config_source, update_config_source, list_config_sources, "
      "provision_syntax_docs.\n"
      "\n"
      "One-shot install: list_install_profiles shows the presets full, metadata, lite and live-db. "
      "provision_bundle installs a whole install profile, dry run by default, covering install, configure, "
      "register and autostart for the whole set; prefer it to the per-server calls when standing up a fresh "
      "host.\n"
      "\n"
      "Stack server lifecycle, for the known servers onec, querydb, syntax and connector: install_mcp_server (dry "
      "run by default; it clones, creates a virtual environment and installs dependencies), configure_mcp_server, "
      "register_in_connector, unregister_from_connector, configure_connector, start_service, stop_service, "
      "service_status, generate_autostart.\n"
      "\n"
      "Client-server operations through ibcmd for server credential profiles, direct to the DBMS, dry run by "
      "default: server_backup_infobase, server_restore_infobase, server_clone_infobase, server_load_extension, "
      "server_update_db_config, server_config_export. ibcmd needs the 1C server components — absent on "
      "client-only hosts.\n"
      "\n"
      "Tests and escape hatch: run_tests runs Vanessa Automation, dry run by default, with check_config as the "
      "baseline check; run_shell is the escape hatch (gated — dry-run default, optional allowlist, audited).{}",
      stack_root, read_only ? kReadOnlyParagraph : "");
}

// core::init runs before the tool list is built and before any handler can call core::get_runtime.
std::unique_ptr<mcp::Server> create_server(const config::Settings& settings) {
  const core::Runtime& rt = core::init(settings);
  // The stack root, taken from the runtime layout as text, is both logged and written into the
  // instructions.
  const std::string root = rt.layout.root.string();
  util::log::info("server", "stack_root={}  relay_name={}  secret_backend={}", root, settings.relay_name,
                  settings.secret_backend);
  if (settings.read_only) util::log::info("server", "read-only mode: calls that would change this host are refused");
  mcp::ServerOptions options;
  // Every answer is scrubbed, and the scrubber re-reads the credential store
  // after it changed (a key lookup included): not work for the thread that
  // reads the requests.
  options.memory_ready = core::scrub::settled;
  // Only quick answers are made on the thread that reads stdio: a read of
  // many calls costs one look at the scrubber's change notices, not one or
  // two per call.
  options.read_scope = [] { return std::make_shared<core::scrub::OneLook>(); };
  // all_tools() builds the catalogue. In read-only mode it passes through guard_read_only before
  // the server receives it.
  return std::make_unique<mcp::Server>(
      mcp::ServerInfo{kServerName, QUORVEL_VERSION, server_instructions(root, settings.read_only)},
      settings.read_only ? guard_read_only(all_tools()) : all_tools(), std::move(options));
}

}  // namespace tools
