/*
 * Turns an install profile into an ordered list of steps without changing the host. It only checks
 * directories and, when a base URL is given, loads the manifest. install_context fixes the
 * platform, the dependency channel and the interpreter entry. plan_steps then resolves each
 * component's source through resolve_source and adds one step per action, numbered from 1. plan
 * wraps those steps with the profile and context summary and always reports execute as false.
 */
#include "core/bundle.h"

#include <system_error>

#include "core/http.h"
#include "core/mcp_registry.h"
#include "core/platform.h"

namespace core::bundle {

using util::Doc;

namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A directory with nothing in it is a placeholder, not a source tree.
bool holds_entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  // An iteration error counts as empty, so an unreadable directory is never picked as a source.
  return !ec && it != fs::directory_iterator();
}

std::optional<std::string> registry_repo(const Runtime& rt, const std::string& name) {
  // A component unknown to the registry gets no repo, so it resolves to "bundle" or "none", never
  // "git".
  if (const auto spec = mcp_registry::get(name)) return mcp_registry::repo_url(*spec, rt.settings);
  return std::nullopt;
}

std::string shown(const std::string& location) {
  return manifest::is_url(location) ? http::shown_url(location) : location;
}

Doc step_detail(const std::string& component, const std::string& action, const profiles::Profile& profile) {
  if (action == "configure") {
    if (component == "onec") return profile.rag ? "onec.configs.yaml (rag=True)" : "onec.configs.yaml (rag=False)";
    if (component == "querydb") return "querydb.config.json from credential profiles (${ENV} placeholders)";
    if (component == "syntax") return "build SQLite index from staged data/hbk/*.hbk";
    return "configure_mcp_server('" + component + "')";
  }
  if (action == "register") return "connector.config.json -> " + component;
  if (action == "autostart") return "NSSM/systemd definition (advisory, not applied)";
  return "start_service (background process)";
}

}  // namespace

SourceResolution resolve_source(const std::string& name, const std::optional<std::string>& repo,
                                const std::optional<std::string>& bundle_dir,
                                const std::optional<fs::path>& program_data) {
  std::vector<fs::path> roots;
  // Root order sets precedence: bundle_dir beats program_data. Within a root,
  // vendor/servers/<name> beats <name>.
  if (non_empty(bundle_dir)) roots.push_back(platform::path_from_text(*bundle_dir));
  if (program_data) roots.push_back(*program_data);
  for (const auto& root : roots)
    for (const fs::path& candidate : {root / "vendor" / "servers" / name, root / name})
      if (holds_entries(candidate)) return {"bundle", platform::path_text(candidate), std::nullopt};
  // The git repo is used only when no root holds a non-empty tree for this name.
  if (non_empty(repo)) return {"git", std::nullopt, repo};
  return {"none", std::nullopt, std::nullopt};
}

InstallContext install_context(const std::optional<std::string>& bundle_dir, const std::optional<std::string>& base_url) {
  InstallContext ctx;
  if (non_empty(bundle_dir)) ctx.bundle_dir = bundle_dir;
  ctx.platform = manifest::current_platform();
  if (non_empty(base_url)) ctx.manifest = manifest::load(*base_url);

  ctx.deps_from = "pypi";
  bool chosen = false;
  if (non_empty(bundle_dir)) {
    const fs::path wheels = platform::path_from_text(*bundle_dir) / "wheels";
    // For platform P, wheels/P is tried before wheels/P-cp311, and the first existing directory
    // wins.
    for (const fs::path& candidate : {wheels / ctx.platform, wheels / (ctx.platform + "-cp311")}) {
      std::error_code ec;
      if (fs::is_directory(candidate, ec)) {
        ctx.deps_from = "bundle-wheelhouse";
        ctx.find_links = platform::path_text(candidate);
        chosen = true;
        break;
      }
    }
  }
  // The host's wheelhouse is asked for only when the bundle supplied none. With neither, deps_from
  // stays "pypi" and find_links stays absent.
  if (!chosen && ctx.manifest)
    if (auto url = ctx.manifest->wheelhouse_url(ctx.platform)) {
      ctx.deps_from = "host-wheelhouse";
      ctx.find_links = *url;
    }

  if (ctx.manifest) {
    // Only ManifestError is absorbed; any other failure from the manifest propagates to the
    // caller.
    try {
      ctx.interpreter = ctx.manifest->python(ctx.platform);
    } catch (const manifest::ManifestError&) {
      // No interpreter offered for this platform: installs use what the host has.
    }
  }
  return ctx;
}

std::vector<std::string> actions(const std::string& component) {
  if (component == profiles::CONNECTOR) return {"install", "autostart"};
  return {"install", "configure", "register", "autostart"};
}

std::vector<Doc> plan_steps(const Runtime& rt, const profiles::Profile& profile, const InstallContext& ctx, bool start,
                            const Options& options) {
  std::vector<Doc> steps;
  // seq is taken before the push, so numbers run 1, 2, 3 without gaps. The returned reference is
  // used before the next add, which could reallocate the vector.
  auto add = [&](const std::string& component, const std::string& action) -> Doc& {
    Doc step = Doc::object();
    step["seq"] = steps.size() + 1;
    step["component"] = component;
    step["action"] = action;
    steps.push_back(std::move(step));
    return steps.back();
  };
  // The interpreter step, when present, is always first (seq 1).
  if (ctx.interpreter)
    add("runtime", "stage-python")["detail"] = "portable Python " + shown((*ctx.interpreter)["resolved"].get<std::string>());

  for (const auto& component : profile.components()) {
    const auto src = resolve_source(component, registry_repo(rt, component), ctx.bundle_dir, options.program_data);
    for (const auto& action : actions(component)) {
      Doc& step = add(component, action);
      if (action == "install") {
        step["source"] = src.source;
        // A local path is preferred over a repo, and a repo is shown through shown_url.
        step["from"] = src.source_path ? *src.source_path : src.repo ? http::shown_url(*src.repo) : "(unresolved)";
        step["deps_from"] = ctx.deps_from;
      } else {
        step["detail"] = step_detail(component, action, profile);
      }
    }
    // With start, each component except the connector gets a start step after its own actions. For
    // example, the connector and one other component give 2 + 5 = 7 steps.
    if (start && component != profiles::CONNECTOR) add(component, "start")["detail"] = step_detail(component, "start", profile);
  }
  return steps;
}

Doc plan(const Runtime& rt, const profiles::Profile& profile, const std::optional<std::string>& bundle_dir,
         const std::optional<std::string>& base_url, bool start, const Options& options) {
  const InstallContext ctx = install_context(bundle_dir, base_url);
  Doc components = Doc::array();
  for (const auto& c : profile.components()) components.push_back(c);
  Doc steps = Doc::array();
  for (auto& s : plan_steps(rt, profile, ctx, start, options)) steps.push_back(std::move(s));
  Doc out = Doc::object();
  out["profile"] = profile.name;
  out["rag"] = profile.rag;
  out["execute"] = false;
  out["platform"] = ctx.platform;
  out["deps_from"] = ctx.deps_from;
  out["components"] = components;
  out["steps"] = steps;
  return out;
}

}  // namespace core::bundle
