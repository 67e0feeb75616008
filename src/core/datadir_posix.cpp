/*
 * Reads the /proc/self/exe link for the executable's path, empty on any error.
 */
#include <system_error>

#include "core/datadir.h"

namespace core {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace core
