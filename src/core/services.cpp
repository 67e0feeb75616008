#include "core/services.h"

#include <stdexcept>

namespace core::services {

std::optional<long> read_pid(const fs::path&, const std::string&) { throw std::logic_error("not built yet"); }

bool is_server_process(long, const fs::path&) { throw std::logic_error("not built yet"); }

util::Doc start(const fs::path&, const fs::path&, const std::string&, const proc::Argv&, const fs::path&,
                const std::optional<proc::Env>&) {
  throw std::logic_error("not built yet");
}

util::Doc stop(const fs::path&, const std::string&, const std::optional<fs::path>&) {
  throw std::logic_error("not built yet");
}

util::Doc status(const fs::path&, const std::string&, std::optional<long long>, const std::optional<fs::path>&) {
  throw std::logic_error("not built yet");
}

util::Doc autostart_definition(const std::string&, const proc::Argv&, const fs::path&, const std::string&) {
  throw std::logic_error("not built yet");
}

util::Doc start_service(const Runtime&, const std::string&, std::optional<long long>, bool) {
  throw std::logic_error("not built yet");
}
util::Doc stop_service(const Runtime&, const std::string&) { throw std::logic_error("not built yet"); }
util::Doc service_status(const Runtime&, const std::string&, std::optional<long long>) {
  throw std::logic_error("not built yet");
}
util::Doc generate_autostart(const Runtime&, const std::string&, std::optional<long long>) {
  throw std::logic_error("not built yet");
}

}  // namespace core::services
