#include "core/connector_config.h"

#include <system_error>

#include "util/fs.h"

namespace core::connector_config {

namespace {
std::string text_of(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
}  // namespace

Doc load(const std::filesystem::path& path) {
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
  if (!std::filesystem::is_regular_file(path, ec)) return Doc::object();
  try {
    return load(path)["servers"];
  } catch (const ConnectorConfigError&) {
    return Doc::object();
  } catch (const std::system_error&) {
    return Doc::object();
  }
}

}  // namespace core::connector_config
