/*
 * Gives a file a stamp built from its size and last write time, and provides a ChangeWatch that
 * gets no change notices. Its maybe_changed always answers true and quiet always answers false, so
 * callers have to compare stamps on every ask.
 */
#include <filesystem>
#include <string>
#include <system_error>

#include "core/scrub.h"

namespace core::scrub::detail {

std::string file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file gives an empty stamp instead of throwing. A readable one gives
  // "<bytes>:<clock ticks>", for example "120:<ticks>".
  if (ec) return {};
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  return std::to_string(size) + ':' + std::to_string(time.time_since_epoch().count());
}

// No change notices here: every ask looks at the files' stamps.
struct ChangeWatch::Impl {};

ChangeWatch::ChangeWatch(std::vector<std::filesystem::path>) : impl_(std::make_unique<Impl>()) {}
ChangeWatch::~ChangeWatch() = default;
bool ChangeWatch::maybe_changed() { return true; }
bool ChangeWatch::quiet() const { return false; }

}  // namespace core::scrub::detail
