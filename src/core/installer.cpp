/*
 * Runs an install profile step by step and reports every step. execute first stages the manifest's
 * interpreter when the install context names one. It then walks each component's bundle actions in
 * order: install must succeed before that component's later actions run, configure may be deferred
 * until credentials or .hbk files exist, and an optional start step follows. Every step record
 * passes through one callback that appends it and reports progress against a count planned up
 * front; a tally of the records gives the ok, deferred and failed lists. provision_bundle chooses
 * between that run and bundle::plan, turns the result into a tool document and audits executed
 * runs.
 */
#include "core/installer.h"

#include <exception>
#include <system_error>

#include "core/http.h"
#include "core/mcp_registry.h"
#include "core/platform.h"
#include "core/provisioning.h"
#include "core/pyenv.h"
#include "core/server_config.h"
#include "core/services.h"
#include "util/text.h"

namespace core::installer {

namespace fs = std::filesystem;
using util::Doc;

namespace {

// Absent and empty count alike, so the audit records null for either rather than an empty string.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Every step record starts from these two keys, and the catch in execute falls back to this same
// shape.
Doc entry(const std::string& component, const std::string& action) {
  Doc e = Doc::object();
  e["component"] = component;
  e["action"] = action;
  return e;
}

// A key that is missing, or a document that is not an object, reads as null instead of throwing,
// so tool documents of any shape can be copied from.
Doc field(const Doc& doc, const char* key) { return doc.is_object() && doc.contains(key) ? doc[key] : Doc(nullptr); }

// The status of a tool's document, and its message when it is an error
// document, so the run result says why a step failed.
void take_status(Doc& e, const Doc& doc) {
  // The status is copied even when the tool document has none; it then becomes null and counts in
  // none of the tally's lists.
  e["status"] = field(doc, "status");
  if (doc.is_object() && doc.contains("error")) e["error"] = doc["error"];
}

// True once the hbk directory holds at least one regular file whose name is_hbk_name accepts. An
// error while iterating, such as a missing directory, ends the scan with false, so configuring
// syntax is deferred rather than failed.
bool hbk_staged(const Runtime& rt) {
  std::error_code ec;
  for (fs::directory_iterator it(rt.layout.hbk_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (platform::is_hbk_name(it->path().filename()) && it->is_regular_file(ec)) return true;
  return false;
}

// Must match what execute appends: one entry for the interpreter, one per action, and one start
// per non-connector component. Example: an interpreter, two components of four actions each, start
// set, one being the connector: 1 + 4 + 4 + 1 = 10. A component whose install fails gets no start
// entry, so the run can end below this total.
std::size_t planned_count(const profiles::Profile& profile, const bundle::InstallContext& ctx, bool start) {
  std::size_t n = ctx.interpreter ? 1 : 0;
  for (const auto& c : profile.components()) n += bundle::actions(c).size() + (start && c != profiles::CONNECTOR ? 1 : 0);
  return n;
}

// Only URLs pass through http::shown_url before reaching the audit record; local paths go in
// unchanged.
std::string shown(const std::string& location) {
  return manifest::is_url(location) ? http::shown_url(location) : location;
}

}  // namespace

// Returns ok without downloading when the runtime already has a Python, so reruns skip this step.
// A missing "resolved" key throws inside the try and becomes this entry's error, and a sha256 that
// is not a string is treated as absent.
Doc stage_python(const Runtime& rt, const Doc& interpreter, const util::Cancel* cancel) {
  Doc e = entry("runtime", "stage-python");
  if (pyenv::find_runtime_python(rt.layout.runtime_dir())) {
    e["status"] = "ok";
    e["detail"] = "already staged";
    return e;
  }
  std::optional<fs::path> tmp;
  try {
    const std::string resolved = interpreter.at("resolved").get<std::string>();
    std::optional<std::string> sha256;
    if (interpreter.contains("sha256") && interpreter["sha256"].is_string()) sha256 = interpreter["sha256"].get<std::string>();
    // A fresh exclusive name per run: two runs never share the file, and no
    // one else can have placed one under that name beforehand.
    tmp = manifest::create_unique_file(fs::temp_directory_path(), "qv-python-", pyenv::url_suffix(resolved));
    manifest::download_verified(resolved, *tmp, sha256);
    take_status(e, pyenv::provision_runtime(rt, platform::path_text(*tmp), false, std::nullopt, cancel));
  } catch (const std::exception& ex) {
    e["status"] = "error";
    e["error"] = ex.what();
  }
  // Cleanup sits after the try so the download goes away on success and on error alike. The
  // error_code overload keeps a failed removal from throwing, and tmp stays empty when creating
  // the file threw, so nothing is removed then.
  std::error_code ec;
  if (tmp) fs::remove(*tmp, ec);
  return e;
}

Doc execute(const Runtime& rt, const profiles::Profile& profile, const std::optional<std::string>& bundle_dir,
            const std::optional<std::string>& base_url, bool start, const bundle::Options& options) {
  const bundle::InstallContext ctx = bundle::install_context(bundle_dir, base_url);
  // Read once before any step, so credentials saved while the run is going on do not change its
  // configure decision.
  const bool have_credentials = !rt.secrets.list_names().empty();
  const std::size_t total = planned_count(profile, ctx, start);

  Doc steps = Doc::array();
  // on_step receives the 1-based number of the step just recorded, the planned total and the
  // record itself.
  auto done = [&](Doc e) {
    steps.push_back(std::move(e));
    if (options.on_step) options.on_step(steps.size(), total, steps.back());
  };
  // Any error while carrying out one action is that action's outcome; the
  // run goes on with the next.
  auto attempt = [&](const std::string& component, const std::string& action, const std::function<void(Doc&)>& body) {
    Doc e = entry(component, action);
    try {
      body(e);
    } catch (const std::exception& ex) {
      // The record is rebuilt rather than amended, so fields the body had already set are dropped
      // and only component, action, status and error remain.
      e = entry(component, action);
      e["status"] = "error";
      e["error"] = ex.what();
    }
    done(std::move(e));
  };

  if (ctx.interpreter) done(stage_python(rt, *ctx.interpreter, options.cancel));

  for (const auto& component : profile.components()) {
    std::optional<std::string> repo;
    if (const auto spec = mcp_registry::get(component)) repo = mcp_registry::repo_url(*spec, rt.settings);
    const auto src = bundle::resolve_source(component, repo, ctx.bundle_dir, options.program_data);
    // Reset for each component; only a successful install sets it, and both the later actions and
    // start depend on it.
    bool installed = false;

    for (const auto& action : bundle::actions(component)) {
      // This relies on install coming first in the action list: any action seen before a
      // successful install is recorded as skipped, and the tally counts it as failed.
      if (action != "install" && !installed) {
        Doc e = entry(component, action);
        e["status"] = "skipped";
        e["reason"] = "install did not succeed";
        done(std::move(e));
        continue;
      }
      attempt(component, action, [&](Doc& e) {
        if (action == "install") {
          provisioning::InstallRequest req;
          req.name = component;
          req.repo = src.repo;
          req.source_path = src.source_path;
          req.find_links = ctx.find_links;
          req.execute = true;
          const Doc doc = provisioning::install_mcp_server(rt, req, options.cancel);
          take_status(e, doc);
          e["source"] = src.source;
          e["deps_from"] = ctx.deps_from;
          e["success"] = field(doc, "success");
          // Erasing and re-adding moves error behind source, deps_from and success.
          if (e.contains("error")) {  // keep the documented key order, the message last
            const Doc message = e["error"];
            e.erase("error");
            e["error"] = message;
          }
          // A tool document without a success field counts as installed; only an explicit false or
          // a non-ok document does not.
          installed = util::is_ok(doc) && field(doc, "success") != Doc(false);
        } else if (action == "configure") {
          // A deferred step is not a failure: the tally lists it under deferred, and the reason
          // names the calls that finish it.
          if (component == "querydb" && !have_credentials) {
            e["status"] = "deferred";
            e["reason"] = "no credential profiles yet — run set_profile then configure_mcp_server('querydb')";
            return;
          }
          if (component == "syntax" && !hbk_staged(rt)) {
            e["status"] = "deferred";
            e["reason"] = "no .hbk staged — run provision_syntax_docs then configure_mcp_server('syntax')";
            return;
          }
          // Only onec is given the profile's rag choice; every other component gets nullopt.
          const std::optional<bool> rag = component == "onec" ? std::optional<bool>(profile.rag) : std::nullopt;
          const Doc doc = server_config::configure_mcp_server(rt, component, std::nullopt, rag, true, options.cancel);
          take_status(e, doc);
          if (component == "onec") e["rag"] = field(doc, "rag");
          // An index build that ran and failed is no tool error, but the
          // run must not read as if it had worked.
          if (field(doc, "success") == Doc(false)) e["success"] = false;
        } else if (action == "register") {
          take_status(e, server_config::register_in_connector(rt, component, std::nullopt, std::nullopt));
        } else if (action == "autostart") {
          const Doc doc = services::generate_autostart(rt, component, std::nullopt);
          take_status(e, doc);
          e["manager"] = field(doc, "manager");
        }
      });
    }
    // The connector is never started, and neither is a component whose install did not succeed.
    if (start && component != profiles::CONNECTOR && installed)
      attempt(component, "start",
              [&](Doc& e) { take_status(e, services::start_service(rt, component, std::nullopt, true)); });
  }

  // Statuses other than ok, deferred, error and skipped, including null, land in none of the
  // counts.
  long long ok = 0;
  Doc deferred = Doc::array(), failed = Doc::array();
  for (const auto& s : steps) {
    // The listed name joins component and action, for example "querydb.configure".
    const std::string name = s["component"].get<std::string>() + "." + s["action"].get<std::string>();
    const Doc& status = s["status"];
    if (status == "ok") ++ok;
    else if (status == "deferred") deferred.push_back(name);
    else if (status == "error" || status == "skipped") failed.push_back(name);
  }
  Doc out = Doc::object();
  out["profile"] = profile.name;
  out["rag"] = profile.rag;
  out["execute"] = true;
  out["platform"] = ctx.platform;
  out["deps_from"] = ctx.deps_from;
  out["steps"] = steps;
  out["ok"] = ok;
  out["deferred"] = deferred;
  out["failed"] = failed;
  return out;
}

Doc provision_bundle(const Runtime& rt, const std::string& profile_name, const std::optional<std::string>& bundle_dir,
                     const std::optional<std::string>& base_url, bool start, bool execute_it,
                     const bundle::Options& options) {
  // An unknown name returns an error listing the known profiles, and nothing is audited.
  const auto profile = profiles::get(profile_name);
  if (!profile)
    return util::error("unknown install profile '" + profile_name + "' (known: " + util::quoted_list(profiles::names()) +
                       ")");
  Doc result;
  // An exception from execute or plan, such as a failure to resolve the manifest, becomes one
  // error document, and no audit entry is written.
  try {
    result = execute_it ? execute(rt, *profile, bundle_dir, base_url, start, options)
                        : bundle::plan(rt, *profile, bundle_dir, base_url, start, options);
  } catch (const std::exception& e) {
    return util::error(e.what());
  }
  util::Fields fields;
  for (const auto& [key, value] : result.items()) fields.emplace_back(key, value);
  // Only executed runs are audited; a plan is not. The detail reads, for example, "ok=5 deferred=1
  // failed=2".
  if (execute_it) {
    const std::string detail = "ok=" + std::to_string(result["ok"].get<long long>()) +
                               " deferred=" + std::to_string(result["deferred"].size()) +
                               " failed=" + std::to_string(result["failed"].size());
    // The audit outcome is "ok" even when steps failed; the counts in detail carry that.
    rt.audit.record("provision_bundle",
                    {{"profile", profile_name},
                     {"start", start},
                     {"bundle_dir", non_empty(bundle_dir) ? Doc(*bundle_dir) : Doc(nullptr)},
                     {"base_url", non_empty(base_url) ? Doc(shown(*base_url)) : Doc(nullptr)}},
                    "ok", detail);
  }
  return util::ok(std::move(fields));
}

}  // namespace core::installer
