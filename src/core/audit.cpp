/*
 * Builds audit records and appends them to the trail. Each record holds a UTC timestamp, the tool,
 * the status and the arguments, with values under secret-looking keys replaced by "***", plus a
 * detail when one is given. The whole record then goes through scrub::apply and is written as one
 * JSON line. AuditLog::record chains these steps and swallows any exception on the way.
 */
#include "core/audit.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/scrub.h"
#include "util/fs.h"
#include "util/json_text.h"
#include "util/text.h"

namespace core {

bool key_looks_secret(const std::string& key) {
  // Each hint is matched as a substring of the lower-cased key, so "apiKey" and "DB_Password" both
  // match.
  static constexpr std::array<const char*, 6> hints = {"pass", "password", "secret", "token", "key", "pwd"};
  const std::string lower = util::ascii_lower(key);
  for (const char* h : hints)
    if (lower.find(h) != std::string::npos) return true;
  return false;
}

nlohmann::ordered_json mask_args(const nlohmann::ordered_json& args) {
  if (args.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Only a value under a matching key is replaced, whatever its type; other values are walked,
    // so {"db":{"pwd":"x"}} becomes {"db":{"pwd":"***"}}.
    for (const auto& [k, v] : args.items()) out[k] = key_looks_secret(k) ? nlohmann::ordered_json("***") : mask_args(v);
    return out;
  }
  if (args.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : args) out.push_back(mask_args(item));
    return out;
  }
  return args;
}

std::string utc_timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  // Seconds and fraction come from one microsecond count, so both describe the same instant:
  // 1700000000123456 gives 1700000000 and ".123456".
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  const long frac = static_cast<long>(us % 1000000);
  std::tm tm{};
  util::fs::utc_time(secs, tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string ts(buf);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    ts += f;
  }
  return ts + "+00:00";
}

std::string audit_line(const std::string& ts, const std::string& tool, const nlohmann::ordered_json& args,
                       const std::string& status, const std::string& detail) {
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  rec["ts"] = ts;
  rec["tool"] = tool;
  rec["status"] = status;
  // A null args still yields an empty object, so every record carries an args member.
  rec["args"] = args.is_null() ? nlohmann::ordered_json::object() : mask_args(args);
  if (!detail.empty()) rec["detail"] = detail;
  // Masking by key misses a secret inside a value (a command line, a
  // program's message); the values themselves are hidden too.
  scrub::apply(rec);
  return util::json_line(rec);
}

void AuditLog::record(const std::string& tool, const nlohmann::ordered_json& args, const std::string& status,
                      const std::string& detail) const {
  try {
    const std::string line = audit_line(utc_timestamp(), tool, args, status, detail) + "\n";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    util::fs::append_whole(path, line);
  } catch (...) {
    // The trail is best effort: a lost record never fails the tool.
  }
}

}  // namespace core
