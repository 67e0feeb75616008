#include "core/layout.h"

#include "util/fs.h"

namespace core {

void Layout::ensure() const {
  for (const auto& dir : {servers_dir(), configs_dir(), hbk_dir(), backups_dir(), extensions_dir(), etc_dir(),
                          secrets_dir(), logs_dir()})
    std::filesystem::create_directories(dir);
  // Re-applied at every start; where the OS cannot express it we carry on.
  util::fs::restrict_to_owner(secrets_dir(), true);
}

}  // namespace core
