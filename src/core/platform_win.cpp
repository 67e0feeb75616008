// The host-specific half of platform discovery for Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwctype>

#include "core/platform.h"

namespace core::platform {

namespace {

// An environment variable that is set and non-empty, read as UTF-16 so that
// folder names outside the ANSI code page survive.
std::optional<fs::path> env_dir(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  return fs::path(buf);
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string machine_name() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    case PROCESSOR_ARCHITECTURE_ARM: return "ARM";
    default: return "";
  }
}

// GetVersionEx lies to programs without a compatibility manifest; the kernel's
// own answer does not.
RTL_OSVERSIONINFOW os_version() {
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    // Through the generic function type: the compiler accepts that for any other.
    const auto address = reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion"));
    if (auto fn = reinterpret_cast<RtlGetVersionFn>(address)) fn(&v);
  }
  return v;
}

}  // namespace

std::string current_os() { return "windows"; }

std::string program_file_name(std::string_view base) { return std::string(base) + ".exe"; }

std::vector<fs::path> standard_roots() {
  std::vector<fs::path> roots;
  for (const wchar_t* name : {L"ProgramW6432", L"ProgramFiles", L"ProgramFiles(x86)"})
    if (auto dir = env_dir(name)) roots.push_back(*dir / L"1cv8");
  return roots;
}

std::vector<fs::path> ibases_candidates() {
  std::vector<fs::path> out;
  for (const wchar_t* name : {L"APPDATA", L"ALLUSERSPROFILE"})
    if (auto dir = env_dir(name)) out.push_back(*dir / L"1C" / L"1CEStart" / L"ibases.v8i");
  return out;
}

// NTFS and FAT compare names without regard to letter case.
bool is_hbk_name(const fs::path& file_name) {
  const std::wstring& n = file_name.native();
  if (n.size() < 4) return false;
  const std::wstring tail = n.substr(n.size() - 4);
  static const wchar_t suffix[] = L".hbk";
  for (std::size_t i = 0; i < 4; ++i)
    if (std::towlower(tail[i]) != suffix[i]) return false;
  return true;
}

HostFacts host_facts() {
  const RTL_OSVERSIONINFOW v = os_version();
  // Windows 11 still reports major version 10; its builds start at 22000.
  const std::string release =
      v.dwMajorVersion == 10 && v.dwBuildNumber >= 22000 ? "11" : std::to_string(v.dwMajorVersion);
  HostFacts f;
  f.arch = machine_name();
  f.platform = "Windows " + release + " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
               "." + std::to_string(v.dwBuildNumber) + " " + f.arch;
  wchar_t name[256];
  DWORD size = 256;
  if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) f.hostname = utf8(std::wstring(name, size));
  return f;
}

}  // namespace core::platform
