// Designer operations on an infobase through 1cv8: checks, extensions,
// backups, restores and clones. Reading operations run by default; the ones
// that change or overwrite an infobase are dry runs until execute=true.
#include <filesystem>

#include "core/onec_cli.h"
#include "tools/_common.h"
#include "tools/onec_common.h"
#include "tools/catalogue.h"
#include "util/text.h"

namespace tools {

namespace {

namespace fs = std::filesystem;
namespace onec = core::onec;
using mcp::optional;
using mcp::required;

// Builds a tool's parameter list as profile first, then the tool's own parameters in their given
// order, then platform_version and execute. execute_default decides what a call without execute
// does. The callers pass true for the tools that read or copy and false for those that change an
// infobase, so the latter are dry runs unless asked.
std::vector<mcp::Param> common_params(std::vector<mcp::Param> own, bool execute_default) {
  std::vector<mcp::Param> p = {required("profile", ParamType::String, "credential profile name")};
  p.insert(p.end(), own.begin(), own.end());
  p.push_back(optional("platform_version", ParamType::String, nullptr,
                       "pin a platform build by version prefix; absent means the newest installed build"));
  p.push_back(optional("execute", ParamType::Boolean, execute_default, "false returns the command without running it"));
  return p;
}

// Copies every key of more into doc and replaces a key that is already there, so the run's result
// fields win over same-named fields of the starting document.
void merge(Doc& doc, const Doc& more) {
  for (const auto& [k, v] : more.items()) doc[k] = v;
}

// The shared tail of every single-command tool: optional output directory,
// the run, the audit record, the document.
struct Op {
  // Names both the audit entry and the log file.
  std::string tool;
  // The 1cv8 command-line tokens, recorded in the audit entry as given.
  onec::Tokens batch;
  // Handed to run_designer as its timeout; the tools here use 1800 or 300.
  double timeout;
  // Passed unchanged to run_designer. Backups and dumps give their destination here and restores
  // give their source.
  std::optional<std::string> artifact;
  std::optional<fs::path> makes_file;  // parent created before a real run
};

// Creates the output's parent directory only for a real run, so a dry run makes no directory.
// run_designer receives execute and reports in executed whether it ran. One audit entry is
// recorded, the result is merged into doc, and after can then add fields computed from the result.
// Exceptions from run_designer or from directory creation are not caught here.
Doc run_op(const onec::Resolved& r, const Op& op, bool execute, Doc doc, mcp::CallContext& ctx,
           const std::function<void(Doc&, const onec::CommandResult&)>& after = {}) {
  if (execute && op.makes_file) fs::create_directories(op.makes_file->parent_path());
  const auto res = onec::run_designer(r.build, r.profile, op.batch, onec::log_path(r.rt, op.tool), op.timeout,
                                      execute, op.artifact, run_control(ctx, "1cv8"));
  // A dry run counts as ok. For an executed run, a missing success value counts as failure, as
  // false does.
  const bool ok_run = !res.executed || res.success.value_or(false);
  r.rt.audit.record(op.tool, Doc{{"execute", execute}, {"batch", op.batch}}, ok_run ? "ok" : "error",
                    res.executed ? "" : "dry-run");
  merge(doc, res.as_dict());
  if (after) after(doc, res);
  return doc;
}

// Runs body with the resolved profile and build; a ToolInputError becomes
// the error document (nothing audited).
mcp::ToolResult with_resolved(const mcp::Args& a, const std::function<Doc(const onec::Resolved&)>& body) {
  try {
    // resolve looks up the profile and picks the build. Only its ToolInputError, and any thrown by
    // body, is turned into an error document; other exception types leave the handler.
    const auto r = onec::resolve(a.str("profile"), a.opt_str("platform_version"));
    return answer(body(r));
  } catch (const onec::ToolInputError& e) {
    return answer(error(e.what()));
  }
}

// An empty string counts as absent, so dest="" falls back just as a missing dest does.
std::string or_default(const std::optional<std::string>& given, const fs::path& fallback) {
  return given && !given->empty() ? *given : core::platform::path_text(fallback);
}

mcp::ToolResult check_config(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    onec::Tokens batch = {"/CheckConfig"};
    auto checks = a.list("checks");
    // An empty checks list is replaced by -ConfigLogIntegrity, so the command always carries at
    // least one check switch. For example, checks=["-Server"] gives "/CheckConfig -Server".
    if (checks.empty()) checks = {"-ConfigLogIntegrity"};
    batch.insert(batch.end(), checks.begin(), checks.end());
    // An empty extension checks the whole configuration; otherwise, for example, "Ext1" appends
    // "-Extension Ext1".
    if (const auto ext = a.str("extension"); !ext.empty()) batch.insert(batch.end(), {"-Extension", ext});
    return run_op(r, {"check_config", batch, 1800, {}, {}}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"platform", r.build.version}}), ctx);
  });
}

mcp::ToolResult list_extensions(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    return run_op(r, {"list_extensions", {"/DumpDBCfgList", "-AllExtensions"}, 300, {}, {}}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"platform", r.build.version}}), ctx,
                  [](Doc& doc, const onec::CommandResult& res) {
                    // Only a real, successful run is parsed. Dry runs and failures return with no
                    // extensions or count fields.
                    if (!res.executed || !res.success.value_or(false)) return;
                    Doc names = Doc::array();
                    std::size_t start = 0;
                    // Splits the log on '\n' and keeps each trimmed, non-empty line as one
                    // extension name. The <= bound still reads a last line that has no newline,
                    // and a trailing newline yields an empty piece that is dropped. Trace for log
                    // "A\n B\n" (size 5): the loop yields "A", then " B", which trims to "B".
                    // Start 5 then gives an empty piece, and start 6 ends the loop, giving
                    // extensions ["A","B"] and count 2. An empty log gives count 0.
                    while (start <= res.log.size()) {
                      auto end = res.log.find('\n', start);
                      if (end == std::string::npos) end = res.log.size();
                      const std::string line = util::trim(res.log.substr(start, end - start));
                      if (!line.empty()) names.push_back(line);
                      start = end + 1;
                    }
                    doc["extensions"] = names;
                    doc["count"] = names.size();
                  });
  });
}

mcp::ToolResult backup_infobase(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    // With no dest, or an empty one, the file goes to backups_dir as <slugified
    // profile>-<timestamp>.dt. dest serves as both artifact and makes_file, so its parent
    // directory exists before a real dump.
    const std::string dest =
        or_default(a.opt_str("dest"), r.rt.layout.backups_dir() / (onec::slugify(a.str("profile")) + "-" +
                                                                   onec::timestamp() + ".dt"));
    return run_op(r, {"backup_infobase", {"/DumpIB", dest}, 1800, dest, fs::path(dest)}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"platform", r.build.version}, {"dest", dest}}), ctx);
  });
}

mcp::ToolResult dump_extension(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    const std::string ext = a.str("extension");
    // The default destination is extensions_dir/<slugified extension>-<timestamp>.cfe. The
    // extension name itself goes to 1cv8 unslugified.
    const std::string dest = or_default(
        a.opt_str("dest"), r.rt.layout.extensions_dir() / (onec::slugify(ext) + "-" + onec::timestamp() + ".cfe"));
    return run_op(r, {"dump_extension", {"/DumpCfg", dest, "-Extension", ext}, 1800, dest, fs::path(dest)},
                  a.flag("execute"), ok({{"profile", a.str("profile")}, {"extension", ext}, {"dest", dest}}), ctx);
  });
}

mcp::ToolResult load_extension(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    const std::string source = a.str("source"), ext = a.str("extension");
    std::error_code ec;
    // The source must exist even for a dry run. The error_code overload makes a path that cannot
    // be checked report as not found instead of throwing.
    if (!fs::exists(source, ec)) return error("source not found: " + source);
    onec::Tokens batch = {"/LoadCfg", source, "-Extension", ext};
    // update_db appends the /UpdateDBCfg step to the same batch after the load, so both go to 1cv8
    // in the one run_designer call.
    if (a.flag("update_db")) batch.insert(batch.end(), {"/UpdateDBCfg", "-Extension", ext});
    return run_op(r, {"load_extension", batch, 1800, {}, {}}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"extension", ext}, {"source", source}}), ctx);
  });
}

mcp::ToolResult update_db_config(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    const std::string ext = a.str("extension");
    onec::Tokens batch = {"/UpdateDBCfg"};
    // -Server is added only when server is true, and it comes before any -Extension pair.
    if (a.flag("server")) batch.push_back("-Server");
    if (!ext.empty()) batch.insert(batch.end(), {"-Extension", ext});
    return run_op(r, {"update_db_config", batch, 1800, {}, {}}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"extension", ext.empty() ? "(main)" : ext}}), ctx);
  });
}

mcp::ToolResult delete_extension(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    const std::string ext = a.str("extension");
    return run_op(r, {"delete_extension", {"/DeleteCfg", "-Extension", ext}, 1800, {}, {}}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"extension", ext}}), ctx);
  });
}

mcp::ToolResult restore_infobase(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    const std::string source = a.str("source");
    std::error_code ec;
    // The source is checked the same way as in load_extension and is also passed as the artifact.
    // makes_file is empty, so run_op creates no directory.
    if (!fs::exists(source, ec)) return error("source .dt not found: " + source);
    return run_op(r, {"restore_infobase", {"/RestoreIB", source}, 1800, source, {}}, a.flag("execute"),
                  ok({{"profile", a.str("profile")}, {"source", source}}), ctx);
  });
}

mcp::ToolResult clone_infobase(const mcp::Args& a, mcp::CallContext& ctx) {
  return with_resolved(a, [&](const onec::Resolved& r) {
    // Only profiles whose kind is "file" pass. A missing kind reads as "" and is refused.
    if (r.profile.value("kind", "") != "file") return error("clone_infobase currently supports file infobases only");
    const std::string target = a.str("target_dir");
    const bool execute = a.flag("execute");
    // The intermediate dump is named <slugified profile>-clone-<timestamp>.dt in backups_dir, and
    // the same text is both the dump argument and the restore argument.
    const fs::path dump =
        r.rt.layout.backups_dir() / (onec::slugify(a.str("profile")) + "-clone-" + onec::timestamp() + ".dt");
    const std::string dump_text = core::platform::path_text(dump);
    // Directories are created only for a real run, so a dry run creates none.
    if (execute) {
      fs::create_directories(dump.parent_path());
      fs::create_directories(target);
    }
    // All three steps share this control, so they watch the same cancel flag and report progress
    // under "1cv8".
    const auto control = run_control(ctx, "1cv8");
    // The three steps are called in order, each with a 600 timeout. Each is called regardless of
    // how the one before it ended, and success below needs all three.
    const auto dumped = onec::run_designer(r.build, r.profile, {"/DumpIB", dump_text},
                                           onec::log_path(r.rt, "clone-dump"), 600, execute, dump_text, control);
    const auto created = onec::run_createinfobase(r.build, onec::file_conn_string(target),
                                                  onec::log_path(r.rt, "clone-create"), std::nullopt, 600, execute,
                                                  std::nullopt, control);
    // The restore targets a profile built on the spot: a file infobase at target_dir with no user
    // fields.
    const core::Record target_profile = {{"kind", "file"}, {"file", target}};
    const auto restored = onec::run_designer(r.build, target_profile, {"/RestoreIB", dump_text},
                                             onec::log_path(r.rt, "clone-restore"), 600, execute, target, control);
    // success stays null on a dry run. On a real run it becomes the AND of the three steps, and a
    // step with unset success counts as failed.
    Doc success = nullptr;
    if (execute) success = dumped.success.value_or(false) && created.success.value_or(false) && restored.success.value_or(false);
    // A dry run is audited as "ok". The whole clone is one audit entry; the steps are not audited
    // separately.
    const bool all_ok = !execute || success.get<bool>();
    r.rt.audit.record("clone_infobase", Doc{{"profile", a.str("profile")}, {"target_dir", target}, {"execute", execute}},
                      all_ok ? "ok" : "error", execute ? "" : "dry-run");
    return ok({{"profile", a.str("profile")},
               {"target_dir", target},
               {"executed", execute},
               {"success", success},
               {"steps", Doc{{"dump", dumped.as_dict()}, {"create", created.as_dict()}, {"restore", restored.as_dict()}}}});
  });
}

// These are the hint sets handed to the tools below. kChanges and kDestroys are marked idempotent,
// kCopies is not, and only kDestroys is destructive.
constexpr mcp::Annotations kReads{.read_only = true, .destructive = false, .idempotent = true, .open_world = false};
// Writes a new file (a dump) but leaves the infobase as it was.
constexpr mcp::Annotations kCopies{.read_only = false, .destructive = false, .idempotent = false, .open_world = false};
constexpr mcp::Annotations kChanges{.read_only = false, .destructive = false, .idempotent = true, .open_world = false};
constexpr mcp::Annotations kDestroys{.read_only = false, .destructive = true, .idempotent = true, .open_world = false};

}  // namespace

// Registers nine tools, each with its handler as the last field. check_config, list_extensions,
// backup_infobase and dump_extension default execute to true. load_extension, update_db_config,
// delete_extension, restore_infobase and clone_infobase default it to false.
void add_onec_tools(std::vector<mcp::Tool>& out) {
  out.push_back(
      {"check_config",
       "Run configuration checks on the infobase of a credential profile (1cv8 DESIGNER /CheckConfig); read-only. "
       "checks: check switches such as \"-ConfigLogIntegrity\", \"-IncorrectReferences\", \"-ThinClient\", "
       "\"-Server\"; absent or empty means \"-ConfigLogIntegrity\" alone (the standard logical-integrity check "
       "before an update). extension: check this extension instead of the whole configuration. platform_version "
       "pins a platform build by version prefix (default: the newest). execute=false returns the command without "
       "running it.",
       common_params({optional("checks", ParamType::StringList, nullptr, "check switches"),
                      optional("extension", ParamType::String, nullptr, "extension to check instead")},
                     true),
       kReads, check_config});
  out.push_back({"list_extensions",
                 "List the extensions installed in the infobase of a credential profile (1cv8 DESIGNER "
                 "/DumpDBCfgList -AllExtensions); read-only.",
                 common_params({}, true), kReads, list_extensions});
  out.push_back({"backup_infobase",
                 "Dump the infobase of a credential profile to a .dt file (1cv8 DESIGNER /DumpIB); harmless to the "
                 "source. dest defaults to <stack root>/data/backups/<profile>-<timestamp>.dt.",
                 common_params({optional("dest", ParamType::String, nullptr, "output .dt path")}, true), kCopies,
                 backup_infobase});
  out.push_back(
      {"dump_extension",
       "Save an extension of the infobase to a .cfe file (1cv8 DESIGNER /DumpCfg -Extension); read-only. dest "
       "defaults to <stack root>/data/extensions/<extension>-<timestamp>.cfe.",
       common_params({required("extension", ParamType::String, "extension name"),
                      optional("dest", ParamType::String, nullptr, "output .cfe path")},
                     true),
       kCopies, dump_extension});
  out.push_back(
      {"load_extension",
       "Load an extension from a .cfe file (1cv8 DESIGNER /LoadCfg -Extension) and then, unless update_db is false, "
       "apply it to the database (/UpdateDBCfg -Extension); the extension is created when absent. It changes the "
       "infobase, so it is a DRY RUN by default: review the returned command, then call again with execute=true.",
       common_params({required("source", ParamType::String, "path of the .cfe file to load"),
                      required("extension", ParamType::String, "extension name"),
                      optional("update_db", ParamType::Boolean, true, "also apply the extension to the database")},
                     false),
       kChanges, load_extension});
  out.push_back(
      {"update_db_config",
       "Apply the loaded configuration to the database (1cv8 DESIGNER /UpdateDBCfg); a DRY RUN by default (pass "
       "execute=true to run). extension: update this extension instead of the main configuration; server: run the "
       "restructuring on the server (client-server infobases).",
       common_params({optional("extension", ParamType::String, nullptr, "extension to update instead"),
                      optional("server", ParamType::Boolean, false, "restructure on the server")},
                     false),
       kChanges, update_db_config});
  out.push_back({"delete_extension",
                 "Delete an extension from the infobase (1cv8 DESIGNER /DeleteCfg -Extension); destructive, a DRY "
                 "RUN by default (pass execute=true to run).",
                 common_params({required("extension", ParamType::String, "extension name")}, false), kDestroys,
                 delete_extension});
  out.push_back({"restore_infobase",
                 "Load the infobase of a credential profile from a .dt file (1cv8 DESIGNER /RestoreIB), overwriting "
                 "it; destructive, a DRY RUN by default (pass execute=true to run).",
                 common_params({required("source", ParamType::String, "path of the .dt file to load")}, false),
                 kDestroys, restore_infobase});
  out.push_back(
      {"clone_infobase",
       "Clone a file infobase into a new directory: dump it to a .dt, create a new file infobase at target_dir and "
       "restore the dump into it. A DRY RUN by default that returns the three-step plan (pass execute=true to run); "
       "file infobases only.",
       common_params({required("target_dir", ParamType::String, "directory of the new file infobase")}, false),
       kCopies, clone_infobase});
}

}  // namespace tools
