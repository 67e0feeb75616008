// Operations on client-server infobases through ibcmd, straight against
// their DBMS with no running cluster. Nothing here can be tried out on the
// target beforehand, so every tool is a dry run until execute=true.
#include <filesystem>

#include "core/ibcmd.h"
#include "core/service_configs.h"
#include "tools/_common.h"
#include "tools/onec_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

namespace fs = std::filesystem;
namespace ib = core::ibcmd;
namespace onec = core::onec;
using core::platform::path_text;
using mcp::optional;
using mcp::required;

// Everything a server tool body needs about its target: the shared runtime, the profile name, the
// full profile record, the resolved ibcmd program, and a slug of the name used in default paths.
// Only with_target builds one.
struct Target {
  const core::Runtime& rt;
  std::string name;
  core::Record profile;  // with secrets: only for the command builders
  fs::path ibcmd;
  std::string slug;

  // Default ibcmd data directory per profile: <data dir>/ibcmd/<slug>. It is used whenever a call
  // gives no data_dir, and it is always the source directory for clones.
  fs::path default_data_dir() const { return rt.layout.data_dir() / "ibcmd" / slug; }
  // An absent data_dir and an empty one both fall back to the default, so passing "" never yields
  // an empty path.
  std::string data_dir(const std::optional<std::string>& given) const {
    return given && !given->empty() ? *given : path_text(default_data_dir());
  }
  // Log file for one operation name, as onec::log_path places it for this runtime.
  fs::path log(const std::string& op) const { return onec::log_path(rt, op); }
};

// Looks up the profile (which must be of kind server) and the ibcmd program,
// then runs body. Every OneCError raised before anything runs (resolution,
// DBMS flags) becomes an error document with no audit record; the ones the
// runner raises (missing program, time-out) leave the tool.
mcp::ToolResult with_target(const mcp::Args& a, const std::function<Doc(const Target&)>& body) {
  const auto& rt = core::get_runtime();
  const std::string name = a.str("profile");
  auto record = rt.secrets.get(name);
  if (!record) return answer(error("no such profile: '" + name + "'"));
  // The record must be a JSON object whose kind is "server". A non-object record, a missing kind
  // or any other kind each return an error document before ibcmd is looked up.
  if (!record->is_object() || !record->contains("kind") || (*record)["kind"] != "server")
    return answer(error("profile '" + name + "' is not a server profile (kind != server)"));
  ib::Resolved resolved;
  try {
    // Only resolution's OneCError is caught here. Anything body throws, other than what guarded
    // turns into a Refusal error, leaves the tool.
    resolved = ib::resolve_ibcmd(a.opt_str("platform_version"));
  } catch (const onec::OneCError& e) {
    return answer(error(e.what()));
  }
  // The record is copied into the Target, and whatever document body returns is wrapped by answer.
  return answer(body(Target{rt, name, *record, resolved.ibcmd, onec::slugify(name)}));
}

// The checks that may fail before a run, as an error document.
struct Refusal {
  std::string message;
};

// guarded adds Refusal handling inside with_target. Every tool raises Refusal before its first
// ib::run and audits only after its runs, so a refused call runs nothing and leaves no audit
// record.
mcp::ToolResult guarded(const mcp::Args& a, const std::function<Doc(const Target&)>& body) {
  return with_target(a, [&](const Target& t) -> Doc {
    try {
      return body(t);
    } catch (const Refusal& r) {
      return error(r.message);
    }
  });
}

// DBMS flags; a profile that lacks them is refused before anything runs.
onec::Tokens flags(const core::Record& profile, const ib::DbmsOptions& options) {
  // dbms_args' OneCError is rethrown as a Refusal, so a profile missing DBMS fields yields an
  // error document instead of leaving the tool the way runner errors do.
  try {
    return ib::dbms_args(profile, options);
  } catch (const onec::OneCError& e) {
    throw Refusal{e.what()};
  }
}

// Option set used by restore, create, extension load and apply, config apply and export: --db-user
// as the user flag, with infobase authentication and name on. Dumps instead use --database-user
// with both off.
ib::DbmsOptions full_flags(const std::string& data_dir) {
  return {.user_flag = "--db-user", .data_dir = data_dir, .with_ib_auth = true, .with_name = true};
}

// Concatenates three token lists in order. For example, join({"infobase", "dump"}, f, {dest})
// gives infobase, dump, the DBMS flags, then dest. head is taken by value and returned.
onec::Tokens join(onec::Tokens head, const onec::Tokens& middle, const onec::Tokens& tail = {}) {
  head.insert(head.end(), middle.begin(), middle.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Copies each top-level key of more into doc; a key present in both takes the value from more.
void merge(Doc& doc, const Doc& more) {
  for (const auto& [k, v] : more.items()) doc[k] = v;
}

// Directories are made only for a real run, so a dry run leaves the file system as it was, and
// empty paths are skipped. create_directories throws on failure; nothing here catches that, so the
// tool is left before ib::run.
void mkdirs(bool execute, std::initializer_list<fs::path> dirs) {
  if (!execute) return;
  for (const auto& d : dirs)
    if (!d.empty()) fs::create_directories(d);  // a bare file name's parent is the working directory
}

// A dry run counts as success. A real run counts only if success is set and true, so an unset
// success after a run is a failure.
bool succeeded(const onec::CommandResult& r) { return !r.executed || r.success.value_or(false); }

// The outcome is "ok" or "error", and the note is "dry-run" for a dry run or empty for a real one.
// Each tool picks the few argument fields it passes, none taken from the profile record.
void audit(const Target& t, const std::string& tool, Doc args, bool execute, bool ok_run) {
  t.rt.audit.record(tool, args, ok_run ? "ok" : "error", execute ? "" : "dry-run");
}

// Shared parameter list: profile first, then the tool's own parameters, then optional data_dir,
// platform_version, and a Boolean execute defaulting to false. That execute parameter is what lets
// read-only mode answer dry runs of these tools.
std::vector<mcp::Param> params(std::vector<mcp::Param> own, bool with_data_dir = true) {
  std::vector<mcp::Param> p = {required("profile", ParamType::String, "credential profile of kind server")};
  p.insert(p.end(), own.begin(), own.end());
  if (with_data_dir)
    p.push_back(optional("data_dir", ParamType::String, nullptr,
                         "ibcmd data directory; absent means <stack root>/data/ibcmd/<profile>"));
  p.push_back(optional("platform_version", ParamType::String, nullptr,
                       "platform version or prefix whose ibcmd is used; absent means the newest build"));
  p.push_back(optional("execute", ParamType::Boolean, false, "run the command(s); false returns them only"));
  return p;
}

mcp::ToolResult server_backup_infobase(const mcp::Args& a, mcp::CallContext& ctx) {
  return guarded(a, [&](const Target& t) {
    const bool execute = a.flag("execute");
    const std::string data_dir = t.data_dir(a.opt_str("data_dir"));
    const auto dest_arg = a.opt_str("dest");
    // An absent or empty dest becomes <backups dir>/<slug>-<timestamp>.dt.
    const std::string dest = dest_arg && !dest_arg->empty()
                                 ? *dest_arg
                                 : path_text(t.rt.layout.backups_dir() / (t.slug + "-" + onec::timestamp() + ".dt"));
    // Dumps pass the DBMS user as --database-user, without infobase authentication or name.
    const auto f = flags(t.profile, {.user_flag = "--database-user", .data_dir = data_dir, .with_ib_auth = false,
                                     .with_name = false});
    // The parent of a bare file name is empty, so mkdirs skips it and only the data directory may
    // be created.
    mkdirs(execute, {fs::path(dest).parent_path(), data_dir});
    const auto res = ib::run(t.ibcmd, join({"infobase", "dump"}, f, {dest}), t.log("server_backup"), 3600, execute,
                             dest, run_control(ctx, "ibcmd"));
    // Audited after the run whether it ran or not. The audit arguments hold profile and execute
    // only, not dest.
    audit(t, "server_backup_infobase", Doc{{"profile", t.name}, {"execute", execute}}, execute, succeeded(res));
    // The reply starts with profile and dest, then takes every key of the run's dictionary.
    Doc doc = ok({{"profile", t.name}, {"dest", dest}});
    merge(doc, res.as_dict());
    return doc;
  });
}

mcp::ToolResult server_restore_infobase(const mcp::Args& a, mcp::CallContext& ctx) {
  return guarded(a, [&](const Target& t) {
    const bool execute = a.flag("execute"), create = a.flag("create_database");
    const std::string source = a.str("source");
    const auto f = flags(t.profile, full_flags(t.data_dir(a.opt_str("data_dir"))));
    std::error_code ec;
    // The .dt must exist only for a real run, so a dry run can show the command for any path. The
    // error_code overload keeps fs::exists from throwing; an error reading the path counts as not
    // found.
    if (execute && !fs::exists(source, ec)) throw Refusal{"source .dt not found: " + source};
    // With create_database the command becomes infobase create with --create-database and
    // --restore=<source>; otherwise it is infobase restore <source>.
    const onec::Tokens sub = create ? join({"infobase", "create"}, f, {"--create-database", "--restore=" + source})
                                    : join({"infobase", "restore"}, f, {source});
    const auto res = ib::run(t.ibcmd, sub, t.log("server_restore"), 3600, execute, source, run_control(ctx, "ibcmd"));
    audit(t, "server_restore_infobase",
          Doc{{"profile", t.name}, {"create_database", create}, {"execute", execute}}, execute, succeeded(res));
    Doc doc = ok({{"profile", t.name}, {"source", source}, {"create_database", create}});
    merge(doc, res.as_dict());
    return doc;
  });
}

mcp::ToolResult server_clone_infobase(const mcp::Args& a, mcp::CallContext& ctx) {
  return guarded(a, [&](const Target& t) {
    const bool execute = a.flag("execute");
    const std::string target_db = a.str("target_db_name");
    // The dump always reads from the default data directory, because this tool takes no data_dir
    // parameter.
    const std::string source_data = path_text(t.default_data_dir());
    const auto given = a.opt_str("target_data_dir");
    // An absent or empty target_data_dir becomes <data dir>/ibcmd/<slug>-clone.
    const std::string target_data =
        given && !given->empty() ? *given : path_text(t.rt.layout.data_dir() / "ibcmd" / (t.slug + "-clone"));
    const fs::path dump = t.rt.layout.backups_dir() / (t.slug + "-clone-" + onec::timestamp() + ".dt");
    const std::string dump_text = path_text(dump);
    // The target profile is a copy of the source with only db_name replaced, so the DBMS server
    // and user are reused.
    core::Record target_profile = t.profile;
    target_profile["db_name"] = target_db;
    // Both flag sets are built before any directory is made or anything runs, so a profile the
    // builder rejects is refused with nothing done.
    const auto dump_flags = flags(t.profile, {.user_flag = "--database-user", .data_dir = source_data,
                                              .with_ib_auth = false, .with_name = false});
    const auto create_flags = flags(target_profile, full_flags(target_data));
    mkdirs(execute, {dump.parent_path(), source_data, target_data});
    const auto control = run_control(ctx, "ibcmd");
    // The create step runs whatever the dump did: its own failure then says
    // what is missing, and a dump left from an earlier run may still serve.
    const auto dumped = ib::run(t.ibcmd, join({"infobase", "dump"}, dump_flags, {dump_text}),
                                t.log("server_clone_dump"), 3600, execute, dump_text, control);
    const auto created =
        ib::run(t.ibcmd, join({"infobase", "create"}, create_flags, {"--create-database", "--restore=" + dump_text}),
                t.log("server_clone_create"), 3600, execute, target_db, control);
    // Success needs both steps to report true. In a dry run neither does, so success is null and
    // the audit counts the call as ok through !execute.
    const bool all_ok = dumped.success.value_or(false) && created.success.value_or(false);
    audit(t, "server_clone_infobase", Doc{{"profile", t.name}, {"target_db_name", target_db}, {"execute", execute}},
          execute, !execute || all_ok);
    // Unlike the single-command tools, no run dictionary is merged; each step's dictionary sits
    // under steps.
    return ok({{"profile", t.name},
               {"target_db_name", target_db},
               {"executed", execute},
               {"success", execute ? Doc(all_ok) : Doc()},
               {"steps", Doc{{"dump", dumped.as_dict()}, {"create", created.as_dict()}}}});
  });
}

mcp::ToolResult server_load_extension(const mcp::Args& a, mcp::CallContext& ctx) {
  return guarded(a, [&](const Target& t) {
    const bool execute = a.flag("execute");
    const std::string cfe = a.str("source_cfe"), ext = a.str("extension");
    const std::string prefix = a.str("name_prefix"), purpose = a.str("purpose");
    const auto f = flags(t.profile, full_flags(t.data_dir(a.opt_str("data_dir"))));
    std::error_code ec;
    if (execute && !fs::exists(cfe, ec)) throw Refusal{"source .cfe not found: " + cfe};
    // --name is always passed. --name-prefix and the --purpose pair are added only when the values
    // read are non-empty.
    onec::Tokens create_tail = {"--name=" + ext};
    if (!prefix.empty()) create_tail.push_back("--name-prefix=" + prefix);
    if (!purpose.empty()) create_tail.insert(create_tail.end(), {"--purpose", purpose});
    const auto control = run_control(ctx, "ibcmd");
    // The three steps run in order, and each runs whatever the one before it returned, so a failed
    // create still leads to load and apply.
    const auto created = ib::run(t.ibcmd, join({"infobase", "config", "extension", "create"}, f, create_tail),
                                 t.log("server_ext_create"), 3600, execute, std::nullopt, control);
    const auto loaded = ib::run(t.ibcmd, join({"infobase", "config", "load"}, f, {"--extension=" + ext, cfe}),
                                t.log("server_ext_load"), 3600, execute, std::nullopt, control);
    const auto applied = ib::run(t.ibcmd, join({"infobase", "config", "apply"}, f, {"--extension=" + ext, "--force"}),
                                 t.log("server_ext_apply"), 3600, execute, std::nullopt, control);
    // All three steps must report true. A dry run therefore has a null success, and its audit
    // outcome is ok through !execute.
    const bool all_ok =
        created.success.value_or(false) && loaded.success.value_or(false) && applied.success.value_or(false);
    audit(t, "server_load_extension", Doc{{"profile", t.name}, {"extension", ext}, {"execute", execute}}, execute,
          !execute || all_ok);
    return ok({{"profile", t.name},
               {"extension", ext},
               {"executed", execute},
               {"success", execute ? Doc(all_ok) : Doc()},
               {"steps", Doc{{"create", created.as_dict()}, {"load", loaded.as_dict()}, {"apply", applied.as_dict()}}}});
  });
}

mcp::ToolResult server_update_db_config(const mcp::Args& a, mcp::CallContext& ctx) {
  return guarded(a, [&](const Target& t) {
    const bool execute = a.flag("execute");
    const std::string ext = a.str("extension");
    const auto f = flags(t.profile, full_flags(t.data_dir(a.opt_str("data_dir"))));
    onec::Tokens tail;
    // An empty extension applies the main configuration; --force ends the tail either way.
    if (!ext.empty()) tail.push_back("--extension=" + ext);
    tail.push_back("--force");
    const auto res = ib::run(t.ibcmd, join({"infobase", "config", "apply"}, f, tail), t.log("server_update_db"), 3600,
                             execute, std::nullopt, run_control(ctx, "ibcmd"));
    // The audit records extension as null when the argument was not given, otherwise its value.
    audit(t, "server_update_db_config",
          Doc{{"profile", t.name}, {"extension", a.is_null("extension") ? Doc() : Doc(a.str("extension"))}, {"execute", execute}}, execute,
          succeeded(res));
    // "(main)" is shown when no extension name was given.
    Doc doc = ok({{"profile", t.name}, {"extension", ext.empty() ? "(main)" : ext}});
    merge(doc, res.as_dict());
    return doc;
  });
}

mcp::ToolResult server_config_export(const mcp::Args& a, mcp::CallContext& ctx) {
  return guarded(a, [&](const Target& t) {
    const bool execute = a.flag("execute"), do_register = a.flag("register");
    const std::string given = a.str("slug");
    // The slug comes from the given value, or from the profile name when it is empty, and is
    // slugified either way.
    const std::string slug = onec::slugify(given.empty() ? t.name : given);
    const fs::path out_dir = t.rt.layout.config_source_dir(slug);
    const std::string out_text = path_text(out_dir);
    const auto f = flags(t.profile, full_flags(t.data_dir(a.opt_str("data_dir"))));
    mkdirs(execute, {out_dir});
    const auto res = ib::run(t.ibcmd, join({"infobase", "config", "export"}, f, {out_text}),
                             t.log("server_config_export"), 3600, execute, out_text, run_control(ctx, "ibcmd"));
    Doc doc = ok({{"profile", t.name}, {"slug", slug}, {"config_dir", out_text}});
    merge(doc, res.as_dict());
    // Registration happens only after a real run that reported success and with register true, its
    // default. A dry run or failed export leaves the configs file untouched, and the upsert's
    // action is echoed in the reply.
    if (res.executed && res.success.value_or(false) && do_register) {
      const fs::path file = t.rt.layout.onec_configs_yaml();
      const auto reg = core::service_configs::upsert_onec_config(file, slug, out_text);
      doc["registered"] = Doc{{"action", reg["action"]}, {"config_file", path_text(file)}};
    }
    // The audit outcome reflects only the export run, whether or not registration followed.
    audit(t, "server_config_export", Doc{{"profile", t.name}, {"slug", slug}, {"execute", execute}}, execute,
          succeeded(res));
    return doc;
  });
}

// Writes a new .dt or export and leaves the infobase as it was.
constexpr mcp::Annotations kCopies{.read_only = false, .destructive = false, .idempotent = false, .open_world = false};
// Differs from kCopies only in being idempotent: an export writes into the directory fixed by its
// slug, while backups and clones write new timestamped dump files.
constexpr mcp::Annotations kExports{.read_only = false, .destructive = false, .idempotent = true, .open_world = false};
// Overwrites an infobase, an extension or the database structure.
constexpr mcp::Annotations kOverwrites{.read_only = false, .destructive = true, .idempotent = true,
                                       .open_world = false};

}  // namespace

// Appends six tools in this order. All except server_clone_infobase build their lists with params,
// so each gets profile, data_dir, platform_version and execute.
void add_server_tools(std::vector<mcp::Tool>& out) {
  out.push_back(
      {"server_backup_infobase",
       "Dump a client-server infobase to a .dt file straight from its DBMS (ibcmd infobase dump); a DRY RUN by default "
       "that returns the masked command (pass execute=true to run). The infobase must have no active connections "
       "during the dump. A .dt is a transfer format, not a DBMS backup: make real backups with the DBMS's own tools. "
       "profile: credential profile of kind server (DBMS kind, server, database and credentials come from it). dest: "
       ".dt path, default <stack root>/data/backups/<profile>-<timestamp>.dt.",
       params({optional("dest", ParamType::String, nullptr, "path of the .dt file to write")}), kCopies,
       server_backup_infobase});
  out.push_back(
      {"server_restore_infobase",
       "Load a client-server infobase from a .dt file (ibcmd infobase restore), or with create_database=true create "
       "the database first and restore into it (ibcmd infobase create --create-database --restore). It OVERWRITES "
       "the target infobase; a DRY RUN by default (pass execute=true to run).",
       params({required("source", ParamType::String, "path of the .dt file to load"),
               optional("create_database", ParamType::Boolean, false, "create the database first and restore into it")}),
       kOverwrites, server_restore_infobase});
  // Spells out its own list because it takes target_data_dir in place of data_dir.
  out.push_back(
      {"server_clone_infobase",
       "Clone a client-server infobase into a new database on the same DBMS server: dump the source to a .dt (kept in "
       "<stack root>/data/backups), then create target_db_name and restore the dump into it. The source profile's "
       "DBMS server and user are reused; only the database name (and optionally the ibcmd data directory) differ. A "
       "DRY RUN by default that returns the two-step plan (pass execute=true to run).",
       {required("profile", ParamType::String, "credential profile of kind server (the source)"),
        required("target_db_name", ParamType::String, "name of the new database on the same DBMS server"),
        optional("target_data_dir", ParamType::String, nullptr,
                 "ibcmd data directory of the new infobase; absent means <stack root>/data/ibcmd/<profile>-clone"),
        optional("platform_version", ParamType::String, nullptr,
                 "platform version or prefix whose ibcmd is used; absent means the newest build"),
        optional("execute", ParamType::Boolean, false, "run the steps; false returns the plan only")},
       kCopies, server_clone_infobase});
  out.push_back(
      {"server_load_extension",
       "Load an extension into a client-server infobase and apply it, in three ibcmd steps: config extension create, "
       "config load --extension, config apply --extension --force. It changes the infobase; a DRY RUN by default "
       "that returns the three-step plan (pass execute=true to run). extension: its name (created if absent); "
       "name_prefix: object name prefix; purpose: extension purpose such as patch (absent: a default extension).",
       params({required("source_cfe", ParamType::String, "path of the .cfe file to load"),
               required("extension", ParamType::String, "extension name"),
               optional("name_prefix", ParamType::String, nullptr, "object name prefix for the extension"),
               optional("purpose", ParamType::String, nullptr, "extension purpose, e.g. patch")}),
       kOverwrites, server_load_extension});
  out.push_back({"server_update_db_config",
                 "Apply the loaded configuration to the database of a client-server infobase (ibcmd infobase config "
                 "apply --force), or only the named extension; a DRY RUN by default (pass execute=true to run).",
                 params({optional("extension", ParamType::String, nullptr,
                                  "apply this extension instead of the main configuration")}),
                 kOverwrites, server_update_db_config});
  // register defaults to true, so a successful real export is registered unless the caller turns
  // it off.
  out.push_back(
      {"server_config_export",
       "Export a client-server infobase's configuration to XML files (ibcmd infobase config export, always the "
       "hierarchical format) into <stack root>/data/configs/<slug> for the onec stack server and, unless "
       "register=false, register the slug in etc/onec.configs.yaml after a successful run. A DRY RUN by default "
       "(pass execute=true to run). slug: export name, default the profile name, always made file-system-safe.",
       params({optional("slug", ParamType::String, nullptr, "name of the export and of its directory"),
               optional("register", ParamType::Boolean, true, "register the export for the onec server")}),
       kExports, server_config_export});
}

}  // namespace tools
