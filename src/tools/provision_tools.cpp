// Raw material for two stack servers: configuration exports (XML) that the
// onec server mounts, registered in etc/onec.configs.yaml, and the platform
// help files that the syntax server indexes, staged into data/hbk.
#include <array>
#include <filesystem>

#include "core/onec_cli.h"
#include "core/platform.h"
#include "core/service_configs.h"
#include "tools/_common.h"
#include "tools/onec_common.h"
#include "tools/catalogue.h"
#include "util/text.h"

namespace tools {

namespace {

namespace fs = std::filesystem;
namespace onec = core::onec;
namespace sc = core::service_configs;
using core::platform::path_text;
using mcp::optional;
using mcp::required;

// Preferred help files, best first: the syntax assistant's context help,
// then the language reference, then the general one.
constexpr std::array<std::string_view, 3> PRIMARY_HBK = {"shcntx_ru.hbk", "shlang_ru.hbk", "1cv8.hbk"};

// The syntax server builds its index with `python -m src.cli build`.
constexpr const char* kIndexNote = "Index build (src.cli build) is stage-4 lifecycle.";

// Keys of more overwrite same-named keys of doc.
void merge(Doc& doc, const Doc& more) {
  for (const auto& [k, v] : more.items()) doc[k] = v;
}

// An empty slug falls back to the profile name, and either way the result goes through slugify.
// The export directory and the registered name therefore use the same text; for example, a missing
// slug and profile "Main" both become slugify("Main").
std::string slug_of(const mcp::Args& a) {
  const std::string given = a.str("slug");
  return onec::slugify(given.empty() ? a.str("profile") : given);
}

mcp::ToolResult prepare_config_source(const mcp::Args& a, mcp::CallContext& ctx) {
  try {
    // Resolution runs first, so a profile or build error is reported before a bad fmt.
    const auto r = onec::resolve(a.str("profile"), a.opt_str("platform_version"));
    const std::string fmt = a.str("fmt");
    // The comparison is case-sensitive, so "plain" is refused.
    if (fmt != "Hierarchical" && fmt != "Plain") return answer(error("fmt must be 'Hierarchical' or 'Plain'"));
    const bool execute = a.flag("execute");
    const std::string slug = slug_of(a), ext = a.str("extension");
    const fs::path out_dir = r.rt.layout.config_source_dir(slug);
    const std::string out_text = path_text(out_dir);
    // The output directory is created only for a real run.
    if (execute) fs::create_directories(out_dir);
    onec::Tokens batch = {"/DumpConfigToFiles", out_text, "-Format", fmt};
    if (!ext.empty()) batch.insert(batch.end(), {"-Extension", ext});
    const auto res = onec::run_designer(r.build, r.profile, batch, onec::log_path(r.rt, "prepare_config_source"), 3600,
                                        execute, out_text, run_control(ctx, "1cv8"));
    Doc doc = ok({{"profile", a.str("profile")}, {"slug", slug}, {"config_dir", out_text}});
    merge(doc, res.as_dict());
    // Registration needs an executed, successful run and register=true, so a dry run or a failed
    // dump never touches onec.configs.yaml. registered reports the upsert's action and the file's
    // path.
    if (res.executed && res.success.value_or(false) && a.flag("register")) {
      const fs::path file = r.rt.layout.onec_configs_yaml();
      const auto reg = sc::upsert_onec_config(file, slug, out_text);
      doc["registered"] = Doc{{"action", reg["action"]}, {"config_file", path_text(file)}};
    }
    const bool ok_run = !res.executed || res.success.value_or(false);
    // The extension is audited as null when the argument is null, otherwise as its string, which
    // may be empty.
    r.rt.audit.record("prepare_config_source",
                      Doc{{"profile", a.str("profile")},
                          {"slug", slug},
                          {"extension", a.is_null("extension") ? Doc() : Doc(a.str("extension"))},
                          {"execute", execute}},
                      ok_run ? "ok" : "error", execute ? "" : "dry-run");
    return answer(doc);
  } catch (const onec::ToolInputError& e) {
    return answer(error(e.what()));
  }
}

mcp::ToolResult update_config_source(const mcp::Args& a, mcp::CallContext& ctx) {
  try {
    const auto r = onec::resolve(a.str("profile"), a.opt_str("platform_version"));
    const bool execute = a.flag("execute");
    const std::string slug = slug_of(a), ext = a.str("extension");
    const fs::path out_dir = r.rt.layout.config_source_dir(slug);
    const std::string out_text = path_text(out_dir);
    std::error_code ec;
    // The export directory must exist even for a dry run. The error_code overload reports a
    // directory that cannot be checked as missing rather than throwing.
    if (!fs::is_directory(out_dir, ec))
      return answer(error("no existing export for slug '" + slug + "' at " + out_text +
                          " — run prepare_config_source first"));
    onec::Tokens batch = {"/DumpConfigToFiles", out_text, "-update"};
    // -force is added only on request, and it comes before any -Extension pair.
    if (a.flag("force")) batch.push_back("-force");
    if (!ext.empty()) batch.insert(batch.end(), {"-Extension", ext});
    const auto res = onec::run_designer(r.build, r.profile, batch, onec::log_path(r.rt, "update_config_source"), 3600,
                                        execute, out_text, run_control(ctx, "1cv8"));
    const bool ok_run = !res.executed || res.success.value_or(false);
    // Unlike prepare_config_source, this records the audit entry before building the answer and
    // registers nothing.
    r.rt.audit.record("update_config_source", Doc{{"profile", a.str("profile")}, {"slug", slug}, {"execute", execute}},
                      ok_run ? "ok" : "error", execute ? "" : "dry-run");
    Doc doc = ok({{"profile", a.str("profile")}, {"slug", slug}, {"config_dir", out_text}});
    merge(doc, res.as_dict());
    return answer(doc);
  } catch (const onec::ToolInputError& e) {
    return answer(error(e.what()));
  }
}

mcp::ToolResult list_config_sources(const mcp::Args&, mcp::CallContext&) {
  const fs::path file = core::get_runtime().layout.onec_configs_yaml();
  Doc entries = sc::list_onec_configs(file);
  // exists is true only when the entry has a non-empty string path that names a directory. A
  // missing or non-string path gives false, and the error_code overload keeps a path that cannot
  // be checked from throwing.
  for (auto& e : entries) {
    const auto p = e.find("path");
    std::error_code ec;
    e["exists"] = p != e.end() && p->is_string() && !p->get<std::string>().empty() &&
                  fs::is_directory(core::platform::path_from_text(p->get<std::string>()), ec);
  }
  return answer(ok({{"count", entries.size()}, {"config_file", path_text(file)}, {"configs", entries}}));
}

mcp::ToolResult provision_syntax_docs(const mcp::Args& a, mcp::CallContext&) {
  const auto& rt = core::get_runtime();
  const fs::path hbk_dir = rt.layout.hbk_dir();
  // The staging directory is created on every call; this tool has no execute switch and no dry
  // run.
  fs::create_directories(hbk_dir);

  std::vector<fs::path> sources;
  const std::string given = a.str("hbk_path");
  // An explicit hbk_path overrides both build selection and select, and it must name a regular
  // file.
  if (!given.empty()) {
    std::error_code ec;
    if (!fs::is_regular_file(core::platform::path_from_text(given), ec))
      return answer(error("hbk file not found: " + given));
    sources.push_back(core::platform::path_from_text(given));
  } else {
    const auto build = core::platform::select_platform(a.opt_str("platform_version"));
    if (!build) return answer(error("no installed 1C platform found to take .hbk from"));
    const auto found = core::platform::find_hbk(build->bin_dir);
    if (found.empty())
      return answer(error("no .hbk files found in " + path_text(build->bin_dir) + "; pass hbk_path explicitly"));
    // Any select other than "all" takes the single-file path below.
    if (a.str("select") == "all") {
      sources = found;
    } else {
      std::optional<fs::path> pick;
      // Preferred names are tried in PRIMARY_HBK order against lowercased file names, so
      // "SHCNTX_RU.HBK" matches. The inner break only ends the scan of found, and the outer break
      // stops at the first preferred name present.
      for (auto primary : PRIMARY_HBK) {
        for (const auto& f : found)
          if (util::ascii_lower(path_text(f.filename())) == primary) {
            pick = f;
            break;
          }
        if (pick) break;
      }
      // When no preferred name is found, the largest file wins. !pick takes the first file even at
      // size 0, and the strict > keeps the earlier of equal sizes, so for sizes 10, 30, 30 the
      // second file is chosen.
      if (!pick) {
        std::uintmax_t best = 0;
        for (const auto& f : found) {
          const auto size = fs::file_size(f);
          if (!pick || size > best) {
            pick = f;
            best = size;
          }
        }
      }
      sources.push_back(*pick);
    }
  }

  Doc staged = Doc::array();
  for (const auto& src : sources) {
    const fs::path to = hbk_dir / src.filename();
    // A staged file of the same name is overwritten. Permissions and modification time are then
    // copied from the source, and the reported size is read from the copy.
    fs::copy_file(src, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(src).permissions(), fs::perm_options::replace);
    fs::last_write_time(to, fs::last_write_time(src));
    staged.push_back(Doc{{"name", path_text(src.filename())},
                         {"from", path_text(src)},
                         {"to", path_text(to)},
                         {"size", fs::file_size(to)}});
  }
  // Only the number of staged files is audited.
  rt.audit.record("provision_syntax_docs", Doc{{"count", staged.size()}}, "ok");
  return answer(
      ok({{"hbk_dir", path_text(hbk_dir)}, {"count", staged.size()}, {"staged", staged}, {"note", kIndexNote}}));
}

}  // namespace

// version is one parameter object shared by prepare_config_source and update_config_source, while
// provision_syntax_docs declares its own. Both dump tools default execute to true, and
// list_config_sources takes no parameters.
void add_provision_tools(std::vector<mcp::Tool>& out) {
  const auto version = optional("platform_version", ParamType::String, nullptr,
                                "platform version or prefix; absent means the newest build");
  out.push_back(
      {"prepare_config_source",
       "Dump a configuration to XML (1cv8 DESIGNER /DumpConfigToFiles) into <stack root>/data/configs/<slug> and, "
       "unless register=false, add or update the entry {name: slug, path} in etc/onec.configs.yaml so the onec "
       "server can mount it. profile: credential profile of the source infobase (file or server kind). slug: name "
       "of the export and its directory, default the profile name, always made file-system-safe. extension: export "
       "this extension instead of the main configuration. fmt: \"Hierarchical\" (default) or \"Plain\", exact case. "
       "register: register after a successful run. execute=false returns the command only.",
       {required("profile", ParamType::String, "credential profile of the source infobase"),
        optional("slug", ParamType::String, nullptr, "name of the export and of its directory"),
        optional("extension", ParamType::String, nullptr, "export this extension instead of the main configuration"),
        optional("fmt", ParamType::String, "Hierarchical", "\"Hierarchical\" or \"Plain\""),
        optional("register", ParamType::Boolean, true, "register the export in etc/onec.configs.yaml"), version,
        optional("execute", ParamType::Boolean, true, "run the dump; false returns the command only")},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, prepare_config_source});
  out.push_back(
      {"update_config_source",
       "Refresh an existing XML export incrementally (1cv8 DESIGNER /DumpConfigToFiles -update): only objects whose "
       "version changed are dumped again, using the ConfigDumpInfo.xml already in the export directory. force=true "
       "falls back to a full dump when the export format version differs. slug and extension as for "
       "prepare_config_source; the export must exist. execute=false returns the command only.",
       {required("profile", ParamType::String, "credential profile of the source infobase"),
        optional("slug", ParamType::String, nullptr, "name of the export, default the profile name"),
        optional("extension", ParamType::String, nullptr, "refresh this extension's export"),
        optional("force", ParamType::Boolean, false, "full dump when the export format version differs"), version,
        optional("execute", ParamType::Boolean, true, "run the dump; false returns the command only")},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, update_config_source});
  out.push_back({"list_config_sources",
                 "List the configuration exports registered for the onec server in etc/onec.configs.yaml, each with "
                 "whether its directory exists.",
                 {},
                 {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
                 list_config_sources});
  out.push_back(
      {"provision_syntax_docs",
       "Copy a platform .hbk help file into <stack root>/data/hbk for the syntax server: the given hbk_path, or the "
       "primary syntax-assistant help file of the selected or newest platform build. Building the server's index is "
       "a separate lifecycle step. platform_version: build to take the files from (exact or prefix match). select: "
       "\"primary\" (default) stages the main help file only, \"all\" stages every .hbk file of the build (dozens "
       "of subsystem files).",
       {optional("platform_version", ParamType::String, nullptr,
                 "platform build to take the help files from; absent means the newest"),
        optional("hbk_path", ParamType::String, nullptr, "an explicit .hbk file to stage instead"),
        optional("select", ParamType::String, "primary", "\"primary\" or \"all\"")},
       {.read_only = false, .destructive = false, .idempotent = true, .open_world = false}, provision_syntax_docs});
}

}  // namespace tools
