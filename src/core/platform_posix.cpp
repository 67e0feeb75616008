// The host-specific half of platform discovery for every host that is not Windows.
#include <sys/utsname.h>

#include "core/platform.h"
#include "util/fs.h"

namespace core::platform {

std::string current_os() { return "linux"; }

std::string program_file_name(std::string_view base) { return std::string(base); }

std::vector<fs::path> standard_roots() {
  return {"/opt/1cv8/x86_64", "/opt/1cv8/i386", "/opt/1C/v8.3/x86_64", "/opt/1C/v8.3/i386"};
}

std::vector<fs::path> ibases_candidates() {
  const auto home = util::fs::home_dir();
  if (!home) return {};
  const fs::path h(*home);
  return {h / ".1C" / "1cestart" / "ibases.v8i", h / ".1cv8" / "1C" / "1cestart" / "ibases.v8i"};
}

// POSIX file systems compare names byte for byte.
bool is_hbk_name(const fs::path& file_name) { return file_name.native().ends_with(".hbk"); }

HostFacts host_facts() {
  struct utsname u {};
  if (::uname(&u) != 0) return {"", "", ""};
  HostFacts f;
  f.platform = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
  f.arch = u.machine;
  f.hostname = u.nodename;
  return f;
}

}  // namespace core::platform
