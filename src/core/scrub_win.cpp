#include <filesystem>
#include <string>
#include <system_error>

namespace core::scrub::detail {

std::string file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  return std::to_string(size) + ':' + std::to_string(time.time_since_epoch().count());
}

}  // namespace core::scrub::detail
