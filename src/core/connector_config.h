#pragma once
// The connector's file (etc/connector.config.json): relay URL, access token
// and the map of relay name to local address that the connector tunnels.
// The whole object is kept, so keys this system does not know survive.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace core::connector_config {

using Doc = nlohmann::ordered_json;

// The file is there but is not a JSON object with an object `servers`.
struct ConnectorConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's object; a missing file reads as {"servers": {}} and a file
// without `servers` gets an empty one added at its end. Throws
// ConnectorConfigError for text that is not a JSON object (or whose `servers`
// is not an object), std::system_error when the file cannot be read.
Doc load(const std::filesystem::path& path);

// The registrations (relay name -> local address) of the file, or an empty
// object when the file is missing, unreadable or not well-formed: for
// read-only reports that must answer whatever state the file is in.
Doc registrations(const std::filesystem::path& path);

}  // namespace core::connector_config
