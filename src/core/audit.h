#pragma once
// The append-only audit trail: one JSON line per action, secret-looking
// members masked by their key.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace core {

struct AuditLog {
  std::filesystem::path path;

  // Appends one record. Never throws because of the file system: a record
  // that cannot be written is lost silently.
  void record(const std::string& tool, const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
              const std::string& status = "ok", const std::string& detail = "") const;
};

// Masks the values of members whose key looks secret, recursively.
nlohmann::ordered_json mask_args(const nlohmann::ordered_json& args);

// True when a key contains one of the secret hints.
bool key_looks_secret(const std::string& key);

// The record line (without the line feed) for the given moment.
std::string audit_line(const std::string& ts, const std::string& tool, const nlohmann::ordered_json& args,
                       const std::string& status, const std::string& detail);

// Current UTC time as 2026-12-16T08:01:02.345678+00:00 (fraction left out
// when the microseconds are zero).
std::string utc_timestamp();

}  // namespace core
