// Durability of the store's rename on Windows.
#include <filesystem>

namespace core::detail {

// MoveFileEx with MOVEFILE_WRITE_THROUGH (used by the atomic write) already
// returns only once the rename is on disk; directories cannot be flushed.
void sync_directory(const std::filesystem::path&) {}

}  // namespace core::detail
