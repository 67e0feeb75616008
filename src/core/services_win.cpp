#include <windows.h>

#include <cwchar>

#include "core/services.h"

namespace core::services {

namespace {

std::string narrow(const wchar_t* s, int n) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

// Windows offers no cheap view of another process's command line, so a live
// recorded PID counts as the server.
bool is_server_process(long pid, const fs::path&) { return proc::pid_alive(pid); }

proc::Env own_environment() {
  proc::Env env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::string entry = narrow(p, static_cast<int>(wcslen(p)));
    // Entries such as "=C:=C:\\dir" describe drive directories, not variables.
    const auto eq = entry.find('=', 1);
    if (entry.empty() || entry[0] == '=' || eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace core::services
