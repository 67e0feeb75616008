/*
 * Resolves this program's executable through the /proc/self/exe link, answering an empty path on
 * failure.
 */
#include <system_error>

#include "core/pyenv.h"

namespace core::pyenv {

std::filesystem::path self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace core::pyenv
