#pragma once
// The interpreter that builds stack-server environments, and staging a
// portable one under the stack root for hosts that have none. This program is
// a self-contained executable, so it is never that interpreter itself.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/runtime.h"
#include "util/cancel.h"
#include "util/result.h"

namespace core::pyenv {

struct BuildPythonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What to do when no interpreter is found anywhere.
std::string no_python_guidance();

// The shallowest interpreter file (python.exe on Windows; python3, then
// python elsewhere) below runtime_dir, links to directories not followed.
std::optional<std::filesystem::path> find_runtime_python(const std::filesystem::path& runtime_dir);

// The `python_path` setting (only existence is tested; "python_path does not
// exist: <path>" when missing), else the staged runtime's interpreter, else
// `python` then `python3` on PATH; else BuildPythonError with the guidance.
std::string resolve_build_python(const Runtime& rt);

// The suffix a download of `url` is stored under, so its archive kind can be
// told from its name: everything from the first dot of the last path segment
// (leading dots skipped), ".tar.gz" when there is none.
std::string url_suffix(const std::string& url);

// Stages an interpreter under <stack_root>/runtime from a directory, a local
// archive or an http(s) URL of an archive, and answers the tool document.
// An http(s) source needs `sha256`; without it nothing is requested. A given
// digest is checked before anything is extracted.
util::Doc provision_runtime(const Runtime& rt, const std::string& source, bool force,
                            const std::optional<std::string>& sha256 = std::nullopt,
                            const util::Cancel* cancel = nullptr);

// This program's own executable file (platform half).
std::filesystem::path self_executable();

}  // namespace core::pyenv
