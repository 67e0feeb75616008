#pragma once
// Installing a stack server under <stack_root>/servers/<name>: fetch its code
// (shallow clone or local copy), create its virtual environment with the
// build interpreter, install its dependencies. Every step is planned as a
// record first, so a dry run shows exactly what would happen and touches
// nothing.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proc.h"
#include "core/runtime.h"
#include "util/cancel.h"
#include "util/result.h"

namespace core::provisioning {

namespace fs = std::filesystem;

struct Step {
  std::string name;    // "copy", "git-clone", "venv" or "deps"
  std::string detail;  // shown in plans and results
  std::string kind;    // "copy" (done here) or "exec" (an external command)
  std::optional<proc::Argv> argv;
  std::optional<fs::path> cwd;
  std::optional<fs::path> src;
  std::optional<fs::path> dst;
};

struct PlanError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct PlanOptions {
  std::optional<std::string> repo;
  std::optional<std::string> source_path;
  std::optional<std::string> ref;
  std::string install = "editable";  // "requirements" installs -r <subdir>/requirements.txt, anything else -e
  std::optional<std::string> python_exe;
  std::string subdir;
  std::optional<std::string> find_links;
};

// The source step (copy when source_path is given, else git clone), then
// "venv" and "deps". Throws PlanError "either repo or source_path is
// required" when neither is non-empty.
std::vector<Step> plan_install(const fs::path& server_dir, const PlanOptions& options = {});

// The step result: a description in a dry run; for "copy" the outcome (a
// refusal when dst exists or src is no directory); for "exec" the run result
// followed by `step`.
util::Doc run_step(const Step& step, bool execute, const util::Cancel* cancel = nullptr);

// Plans and runs the steps, stopping after the first that fails: executed,
// success (null in a dry run), server_dir, steps.
util::Doc install(const fs::path& server_dir, bool execute, const PlanOptions& options = {},
                  const util::Cancel* cancel = nullptr);

// Entries a copied server tree leaves out at every level: version control,
// environments, caches, compiled files and logs.
bool excluded_from_copy(const std::string& entry_name);

struct CopyOptions {
  bool follow_links = true;  // false: links are copied as links
  bool apply_exclusions = true;
};

// Copies the tree below src into dst (created with its parents when
// missing), merging with what dst holds and replacing files of the same name.
// FIFOs, sockets and devices are passed over. Throws
// std::filesystem::filesystem_error; a link cycle met while following links
// is refused rather than copied forever.
void copy_tree(const fs::path& src, const fs::path& dst, const CopyOptions& options = {});

// A server name is one plain directory name: not empty, not "." or "..",
// without path separators, so an installation never lands outside servers/.
bool is_plain_name(const std::string& name);

struct InstallRequest {
  std::string name;
  std::optional<std::string> repo;
  std::optional<std::string> source_path;
  std::optional<std::string> ref;
  std::optional<std::string> install;
  std::optional<std::string> find_links;
  bool execute = false;
};

// The install_mcp_server tool document, audited as the tool is.
util::Doc install_mcp_server(const Runtime& rt, const InstallRequest& request, const util::Cancel* cancel = nullptr);

}  // namespace core::provisioning
