#pragma once
// Planning the install of a whole install profile: where each component's
// source comes from (a bundle directory, the program's packaged trees, or
// git), where dependencies come from (a wheelhouse in the bundle, the release
// host's wheelhouse, or the public index), and the ordered steps. Planning
// reads at most the manifest; it writes, starts and audits nothing.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/datadir.h"
#include "core/manifest.h"
#include "core/profiles.h"
#include "core/runtime.h"
#include "util/cancel.h"
#include "util/result.h"

namespace core::bundle {

namespace fs = std::filesystem;

struct SourceResolution {
  std::string source;  // "bundle", "git" or "none"
  std::optional<std::string> source_path;
  std::optional<std::string> repo;
};

// The first of <root>/vendor/servers/<name> and <root>/<name> that is a
// directory with at least one entry, for the roots bundle_dir (when
// non-empty) and program_data; else git with repo when non-empty; else none.
SourceResolution resolve_source(const std::string& name, const std::optional<std::string>& repo,
                                const std::optional<std::string>& bundle_dir,
                                const std::optional<fs::path>& program_data = core::data_dir());

struct InstallContext {
  std::optional<std::string> bundle_dir;  // absent when not given or empty
  std::string platform;
  std::optional<manifest::Manifest> manifest;
  std::string deps_from;  // "bundle-wheelhouse", "host-wheelhouse" or "pypi"
  std::optional<std::string> find_links;
  std::optional<util::Doc> interpreter;  // the manifest's python entry with `resolved`
};

// Loads the manifest when base_url is non-empty (its failures propagate) and
// picks the dependency channel and the interpreter entry.
InstallContext install_context(const std::optional<std::string>& bundle_dir, const std::optional<std::string>& base_url);

// "install", "autostart" for the connector; "install", "configure",
// "register", "autostart" for every other component.
std::vector<std::string> actions(const std::string& component);

struct Options {
  // Where packaged server trees are looked for after the bundle directory.
  std::optional<fs::path> program_data = core::data_dir();
  const util::Cancel* cancel = nullptr;
  // Called by an executed run after each step with its number, the number of
  // steps planned and the step's entry.
  std::function<void(std::size_t, std::size_t, const util::Doc&)> on_step;
};

// The plan result: profile, rag, execute (false), platform, deps_from,
// components, steps.
util::Doc plan(const Runtime& rt, const profiles::Profile& profile, const std::optional<std::string>& bundle_dir,
               const std::optional<std::string>& base_url, bool start = false, const Options& options = {});

// The plan's steps for a resolved context.
std::vector<util::Doc> plan_steps(const Runtime& rt, const profiles::Profile& profile, const InstallContext& context,
                                  bool start, const Options& options);

}  // namespace core::bundle
