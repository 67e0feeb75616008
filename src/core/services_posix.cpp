#include <unistd.h>

#include "core/services.h"
#include "util/fs.h"

extern char** environ;

namespace core::services {

namespace {

// A path compared by its directory's real location and its own name: the
// venv interpreter is a link to the system one, and resolving the link
// itself would make every process of that interpreter look like ours.
fs::path located(const fs::path& p) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
  return (ec ? p.parent_path() : dir) / p.filename();
}

}  // namespace

bool is_server_process(long pid, const fs::path& server_dir) {
  if (pid <= 0 || !proc::pid_alive(pid)) return false;
  std::error_code ec;
  if (!fs::is_directory("/proc/self", ec)) return true;
  const fs::path proc_dir = fs::path("/proc") / std::to_string(pid);

  const fs::path dir = fs::weakly_canonical(server_dir, ec);
  const fs::path cwd = fs::read_symlink(proc_dir / "cwd", ec);
  const bool cwd_known = !ec;
  if (cwd_known && !dir.empty() && cwd == dir) return true;

  std::string cmdline;
  try {
    cmdline = util::fs::read_file(proc_dir / "cmdline");
  } catch (const std::exception&) {
    return false;
  }
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (first.empty()) return false;
  fs::path program(first);
  if (program.is_relative()) {
    if (!cwd_known) return false;
    program = cwd / program;
  }
  return located(program.lexically_normal()) == located(proc::venv_python(server_dir));
}

proc::Env own_environment() {
  proc::Env env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace core::services
