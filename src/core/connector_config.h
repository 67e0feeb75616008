#pragma once
// The connector's file (etc/connector.config.json): relay URL, access token
// and the map of relay name to local address that the connector tunnels.
// The whole object is kept, so keys this system does not know survive.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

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

// Writes the object whole: JSON indented by 2, non-ASCII as itself, no line
// feed at the end, through a temporary sibling renamed over the file (the
// directory is created when missing). Callers that read first hold the
// file's lock around both.
void save(const std::filesystem::path& path, const Doc& doc);

// Sets servers[name] = address under the lock: {action, name, address},
// action "updated" when the name was there, else "added".
Doc upsert_server(const std::filesystem::path& path, const std::string& name, const std::string& address);

// Deletes servers[name] under the lock; false (nothing written) when absent.
bool remove_server(const std::filesystem::path& path, const std::string& name);

// Sets relay_url and token where the given value is non-empty, and writes
// the file in every case.
void set_relay(const std::filesystem::path& path, const std::optional<std::string>& relay_url,
               const std::optional<std::string>& token);

// What tools may show: relay_url ("" when unset), servers, and token
// "***set***" only when a non-empty token is stored; never the token.
Doc redacted(const std::filesystem::path& path);

}  // namespace core::connector_config
