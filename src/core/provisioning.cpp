/*
 * Plans and performs the install of one server. plan_install turns the options into ordered Step
 * records: a local copy or shallow clone, then creation of the virtual environment, then a
 * dependency install with its interpreter. run_step either describes a step or carries it out,
 * copying in-process or running a command. install runs the plan and stops at the first failure.
 * install_mcp_server checks the name, fills the options from the request, the registry and the
 * build-interpreter lookup, then runs install and records an audit entry.
 */
#include "core/provisioning.h"

#include <algorithm>
#include <system_error>

#include "core/http.h"
#include "core/mcp_registry.h"
#include "core/platform.h"
#include "core/pyenv.h"
#include "util/text.h"

namespace core::provisioning {

using util::Doc;

namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// With follow_links, stack holds the canonical paths of the directories on the current recursion
// path, and meeting one again means a cycle. Popping on return lets one directory reached through
// two links still be copied at both places.
void copy_dir(const fs::path& src, const fs::path& dst, const CopyOptions& options, std::vector<fs::path>& stack) {
  if (options.follow_links) {
    // A followed link may lead back to a directory being copied.
    const fs::path real = fs::canonical(src);
    if (std::find(stack.begin(), stack.end(), real) != stack.end())
      throw fs::filesystem_error("symbolic link cycle", src, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    stack.push_back(real);
  }
  fs::create_directories(dst);
  for (const auto& entry : fs::directory_iterator(src)) {
    const fs::path name = entry.path().filename();
    if (options.apply_exclusions && excluded_from_copy(name.string())) continue;
    const fs::path to = dst / name;
    // status follows links, so a link to a directory is copied as a directory; symlink_status
    // keeps it a link. The destination is read without following, so a link standing there is seen
    // as a link.
    const auto st = options.follow_links ? entry.status() : entry.symlink_status();
    const auto existing = fs::symlink_status(to);
    if (fs::is_symlink(st)) {
      // copy_symlink does not overwrite, so whatever stands at the destination is removed first.
      if (fs::exists(existing)) fs::remove_all(to);
      fs::copy_symlink(entry.path(), to);
    } else if (fs::is_directory(st)) {
      // A link or file where a directory goes is replaced, never written through.
      if (fs::exists(existing) && !fs::is_directory(existing)) fs::remove(to);
      copy_dir(entry.path(), to, options, stack);
    } else if (fs::is_regular_file(st)) {
      // An existing link is removed so the copy does not write through it to its target; a
      // directory is removed because a file cannot replace it.
      if (fs::is_symlink(existing)) fs::remove(to);
      else if (fs::is_directory(existing)) fs::remove_all(to);
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing);
    } else if (!fs::exists(st)) {
      // A dangling link that was to be followed: there is nothing to hold.
      throw fs::filesystem_error("cannot follow link", entry.path(), std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // FIFOs, sockets and devices are not content to copy.
  }
  if (options.follow_links) stack.pop_back();
}

Doc dry_result(const Step& step) { return Doc{{"step", step.name}, {"executed", false}, {"action", step.detail}}; }

}  // namespace

// Matches whole names only, plus any name ending in .pyc: log is left out, logs2 is kept.
bool excluded_from_copy(const std::string& name) {
  return name == ".git" || name == ".venv" || name == "__pycache__" || name == "log" || name == "logs" ||
         util::ends_with(name, ".pyc");
}

void copy_tree(const fs::path& src, const fs::path& dst, const CopyOptions& options) {
  std::vector<fs::path> stack;
  copy_dir(src, dst, options, stack);
}

bool is_plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The set is built with length 4 so that it includes the NUL character; a plain literal would
  // end at it.
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// source_path wins when both it and repo are set. The deps step runs from server_dir with the
// environment's interpreter, and find_links adds --no-index so pip reads only that location.
// Example: install "requirements" with subdir pkg gives -r pkg/requirements.txt; anything else
// gives -e pkg, or -e . when there is no subdir.
std::vector<Step> plan_install(const fs::path& server_dir, const PlanOptions& o) {
  const std::string dir = platform::path_text(server_dir);
  std::vector<Step> steps;
  if (non_empty(o.source_path)) {
    // Fields in order: name, detail, kind, argv, cwd, src, dst.
    steps.push_back({"copy", "copy " + *o.source_path + " -> " + dir, "copy", std::nullopt, std::nullopt,
                     platform::path_from_text(*o.source_path), server_dir});
  } else if (non_empty(o.repo)) {
    proc::Argv argv{"git", "clone", "--depth", "1"};
    if (non_empty(o.ref)) argv.insert(argv.end(), {"--branch", *o.ref});
    // "--" so that a repository value starting with "-" is never read as an option.
    argv.insert(argv.end(), {"--", *o.repo, dir});
    steps.push_back({"git-clone", proc::display(argv), "exec", argv, std::nullopt, std::nullopt, std::nullopt});
  } else {
    throw PlanError("either repo or source_path is required");
  }

  const std::string python = non_empty(o.python_exe) ? *o.python_exe : proc::host_python();
  proc::Argv venv{python, "-m", "venv", platform::path_text(server_dir / ".venv")};
  steps.push_back({"venv", proc::display(venv), "exec", venv, std::nullopt, std::nullopt, std::nullopt});

  proc::Argv deps{platform::path_text(proc::venv_python(server_dir)), "-m", "pip", "install", "-q"};
  if (non_empty(o.find_links)) deps.insert(deps.end(), {"--no-index", "--find-links", *o.find_links});
  if (o.install == "requirements")
    deps.insert(deps.end(), {"-r", o.subdir.empty() ? "requirements.txt" : o.subdir + "/requirements.txt"});
  else
    deps.insert(deps.end(), {"-e", o.subdir.empty() ? "." : o.subdir});
  steps.push_back({"deps", proc::display(deps), "exec", deps, server_dir, std::nullopt, std::nullopt});
  return steps;
}

Doc run_step(const Step& step, bool execute, const util::Cancel* cancel) {
  if (!execute) return dry_result(step);
  if (step.kind == "copy") {
    auto refused = [&](const std::string& message) {
      return Doc{{"step", step.name}, {"executed", true}, {"success", false}, {"error", message}};
    };
    std::error_code ec;
    // Under symlink_status even a dangling link counts as an existing destination. With an error
    // code given, a failing check reads as false instead of throwing.
    if (fs::exists(fs::symlink_status(*step.dst, ec)))
      return refused("destination already exists: " + platform::path_text(*step.dst));
    if (!fs::is_directory(*step.src, ec)) return refused("source not found: " + platform::path_text(*step.src));
    copy_tree(*step.src, *step.dst);
    return Doc{{"step", step.name}, {"executed", true}, {"success", true}, {"action", step.detail}};
  }
  Doc result = proc::run(*step.argv, step.cwd, 900, true, std::nullopt, cancel);
  result["step"] = step.name;
  return result;
}

Doc install(const fs::path& server_dir, bool execute, const PlanOptions& options, const util::Cancel* cancel) {
  const auto steps = plan_install(server_dir, options);
  Doc results = Doc::array();
  bool success = true;
  for (const auto& step : steps) {
    Doc r = run_step(step, execute, cancel);
    // Only an executed step whose result says success false stops the run, so a dry run lists
    // every step.
    const bool failed = execute && r.contains("success") && r["success"] == false;
    results.push_back(std::move(r));
    if (failed) {
      success = false;
      break;
    }
  }
  return Doc{{"executed", execute},
             {"success", execute ? Doc(success) : Doc(nullptr)},
             {"server_dir", platform::path_text(server_dir)},
             {"steps", results}};
}

Doc install_mcp_server(const Runtime& rt, const InstallRequest& req, const util::Cancel* cancel) {
  if (!is_plain_name(req.name))
    return util::error("invalid server name '" + req.name + "': it must be a single directory name");
  const auto spec = mcp_registry::get(req.name);
  const fs::path server_dir = rt.layout.server_dir(req.name);

  std::optional<std::string> repo;
  // The repo comes from the request, else the registry; the install mode from the request, else
  // the registry entry, else editable. An empty string counts as absent.
  if (non_empty(req.repo)) repo = req.repo;
  else if (spec) repo = mcp_registry::repo_url(*spec, rt.settings);
  const std::string install_mode = non_empty(req.install) ? *req.install : spec ? spec->install : "editable";
  if (!non_empty(repo) && !non_empty(req.source_path))
    return util::error("unknown server '" + req.name + "': pass repo= or source_path= (known: " +
                       mcp_registry::known_names_text() + ")");

  std::optional<std::string> python, warning;
  try {
    python = pyenv::resolve_build_python(rt);
  } catch (const pyenv::BuildPythonError& e) {
    // A missing build interpreter fails a real install but only warns in a dry run, so the plan is
    // still shown.
    if (req.execute) return util::error(e.what());
    warning = e.what();
  }

  PlanOptions options{repo, req.source_path, req.ref, install_mode, python, spec ? spec->subdir : "", req.find_links};
  Doc result;
  try {
    result = install(server_dir, req.execute, options, cancel);
  } catch (const PlanError& e) {
    return util::error(e.what());
  }

  util::Fields fields{{"name", req.name}};
  for (const auto& [key, value] : result.items()) fields.emplace_back(key, value);
  if (python) fields.emplace_back("build_python", *python);
  if (warning) fields.emplace_back("warning", *warning);

  // A dry run is audited as ok with the note dry-run. The repo is audited in the form given by
  // http::shown_url.
  const bool good = !req.execute || result["success"] == true;
  rt.audit.record("install_mcp_server",
                  {{"name", req.name},
                   {"repo", repo ? Doc(http::shown_url(*repo)) : Doc(nullptr)},
                   {"source_path", req.source_path ? Doc(*req.source_path) : Doc(nullptr)},
                   {"execute", req.execute}},
                  good ? "ok" : "error", req.execute ? "" : "dry-run");
  return util::ok(std::move(fields));
}

}  // namespace core::provisioning
