#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/serve.h"
#include "core/datadir.h"
#include "util/log.h"

namespace app {

int serve_http(const config::Settings&, char** argv) {
  // Nothing has started yet (no thread, no open file of ours), so the other
  // program begins exactly where this one would have.
  const auto self = core::executable_path();
  if (self.empty()) {
    util::log::error("server", "cannot tell where this program is, so cannot start mcp-quorvel-http beside it");
    return 1;
  }
  const auto full = self.parent_path() / "mcp-quorvel-http";
  ::execv(full.c_str(), argv);
  util::log::error("server", "cannot start {} for the HTTP transports: {}", full.string(), std::strerror(errno));
  return 1;
}

}  // namespace app
