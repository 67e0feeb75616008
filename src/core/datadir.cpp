/*
 * Finds the data directory by probing two folders relative to the executable's folder, in order,
 * and returning the first that exists, canonicalised when possible.
 */
#include "core/datadir.h"

#include <system_error>

namespace core {

std::optional<std::filesystem::path> data_dir_for(const std::filesystem::path& exe) {
  if (exe.empty()) return std::nullopt;
  const auto exe_dir = exe.parent_path();
  for (const auto& candidate : {exe_dir / ".." / "share" / "mcp-quorvel", exe_dir / "share" / "mcp-quorvel"}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(candidate, ec)) continue;
    // Resolved, so callers show and copy from a plain path without "..".
    auto resolved = std::filesystem::canonical(candidate, ec);
    // If canonical() fails, lexical normalisation still drops the "." and ".." parts.
    return ec ? candidate.lexically_normal() : resolved;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() { return data_dir_for(executable_path()); }

}  // namespace core
