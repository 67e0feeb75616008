#include "core/server_config.h"

#include <stdexcept>

namespace core::server_config {

std::string env_key(const std::string&, const std::string&) { throw std::logic_error("not built yet"); }

util::Doc configure_mcp_server(const Runtime&, const std::string&, const std::optional<std::vector<std::string>>&,
                               std::optional<bool>, bool, const util::Cancel*) {
  throw std::logic_error("not built yet");
}

util::Doc register_in_connector(const Runtime&, const std::string&, const std::optional<std::string>&,
                                std::optional<long long>) {
  throw std::logic_error("not built yet");
}

util::Doc unregister_from_connector(const Runtime&, const std::string&) { throw std::logic_error("not built yet"); }

util::Doc configure_connector(const Runtime&, const std::optional<std::string>&, const std::optional<std::string>&) {
  throw std::logic_error("not built yet");
}

}  // namespace core::server_config
