/*
 * Reads and edits a JSON file holding a "servers" map from name to address, plus optional
 * relay_url and token. load normalises the file so that callers can always index "servers" as an
 * object. Each edit takes a FileLock on the path, then loads, changes and saves, so concurrent
 * edits do not lose each other's changes. save writes atomically. registrations and redacted only
 * read.
 */
#include "core/connector_config.h"

#include <system_error>

#include "core/http.h"
#include "core/secrets.h"
#include "util/fs.h"

namespace core::connector_config {

namespace {
std::string text_of(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  // The path's UTF-8 bytes are copied as they are, so messages do not depend on the locale.
  return std::string(u.begin(), u.end());
}
}  // namespace

Doc load(const std::filesystem::path& path) {
  // A missing file reads as an empty registry; the first upsert then creates it.
  if (!std::filesystem::exists(path)) return Doc{{"servers", Doc::object()}};
  const std::string text = util::fs::read_file(path);
  Doc doc;
  try {
    doc = Doc::parse(text);
  } catch (const Doc::exception& e) {
    throw ConnectorConfigError(text_of(path) + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object()) throw ConnectorConfigError(text_of(path) + ": not a JSON object");
  if (!doc.contains("servers")) {
    doc["servers"] = Doc::object();
  } else if (!doc["servers"].is_object()) {
    throw ConnectorConfigError(text_of(path) + ": 'servers' is not an object");
  }
  return doc;
}

Doc registrations(const std::filesystem::path& path) {
  std::error_code ec;
  // Returns an empty map for a missing, malformed or unreadable file instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return Doc::object();
  try {
    return load(path)["servers"];
  } catch (const ConnectorConfigError&) {
    return Doc::object();
  } catch (const std::system_error&) {
    return Doc::object();
  }
}

void save(const std::filesystem::path& path, const Doc& doc) {
  std::filesystem::create_directories(path.parent_path());
  // Invalid UTF-8 inside strings is replaced rather than making dump throw.
  util::fs::write_file_atomic(path, doc.dump(2, ' ', false, Doc::error_handler_t::replace));
}

Doc upsert_server(const std::filesystem::path& path, const std::string& name, const std::string& address) {
  std::filesystem::create_directories(path.parent_path());
  util::fs::FileLock lock(path);
  Doc doc = load(path);
  // Checked before the assignment, so re-adding a name reports "updated" even when the address is
  // unchanged.
  const bool present = doc["servers"].contains(name);
  doc["servers"][name] = address;
  save(path, doc);
  return Doc{{"action", present ? "updated" : "added"}, {"name", name}, {"address", address}};
}

bool remove_server(const std::filesystem::path& path, const std::string& name) {
  std::error_code ec;
  // When there is no file, nothing is created or locked.
  if (!std::filesystem::exists(path, ec)) return false;
  util::fs::FileLock lock(path);
  Doc doc = load(path);
  if (!doc["servers"].contains(name)) return false;
  doc["servers"].erase(name);
  save(path, doc);
  return true;
}

void set_relay(const std::filesystem::path& path, const std::optional<std::string>& relay_url,
               const std::optional<std::string>& token) {
  std::filesystem::create_directories(path.parent_path());
  util::fs::FileLock lock(path);
  Doc doc = load(path);
  // An absent or empty value leaves the stored one as it is, so these fields cannot be cleared
  // here.
  if (relay_url && !relay_url->empty()) doc["relay_url"] = *relay_url;
  if (token && !token->empty()) doc["token"] = *token;
  save(path, doc);
}

Doc redacted(const std::filesystem::path& path) {
  const Doc doc = load(path);
  // A relay URL may carry a user name and password; those are never shown.
  Doc relay = doc.contains("relay_url") ? doc["relay_url"] : Doc("");
  // A non-string relay_url passes through unchanged.
  if (relay.is_string()) relay = http::shown_url(relay.get<std::string>());
  Doc out{{"relay_url", relay}, {"servers", doc["servers"]}};
  const auto token = doc.find("token");
  // Null or an empty string counts as no token, and out then has no token member at all.
  const bool has_token =
      token != doc.end() && !token->is_null() && !(token->is_string() && token->get<std::string>().empty());
  if (has_token) out["token"] = std::string(REDACTED);
  return out;
}

}  // namespace core::connector_config
