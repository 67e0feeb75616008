/*
 * Gets this program's executable path from GetModuleFileNameW.
 */
#include <windows.h>

#include <string>

#include "core/pyenv.h"

namespace core::pyenv {

std::filesystem::path self_executable() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // Zero is failure and a filled buffer means truncation: both answer empty.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return std::filesystem::path(buf);
}

}  // namespace core::pyenv
