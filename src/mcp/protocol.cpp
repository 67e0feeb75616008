/*
 * Builds JSON-RPC responses, errors and notifications, parses one message text after first
 * checking how deeply it nests, and sorts parsed messages by the keys they carry. Version
 * negotiation returns the requested revision when kProtocolVersions lists it, and the newest
 * otherwise.
 */
#include "mcp/protocol.h"

#include <algorithm>

#include "util/json_text.h"

namespace mcp {

bool is_supported_version(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

std::string negotiate_version(std::string_view requested) {
  return std::string(is_supported_version(requested) ? requested : kLatestProtocolVersion);
}

// Revision names are dates written as year-month-day with fixed widths, so plain string order is
// date order: "2025-06-18" >= "2025-03-26" holds.
bool version_at_least(std::string_view version, std::string_view than) { return version >= than; }

json make_response(const json& id, json result) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

json make_error(const json& id, int code, const std::string& message) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = json{{"code", code}, {"message", message}};
  return m;
}

json make_notification(const std::string& method, json params) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

namespace {
// Deeper nesting than any MCP message needs is refused before parsing, so it
// can cost no stack in the recursive parts of the JSON library.
constexpr int kMaxDepth = 64;

// Counts opening brackets outside strings. Inside a string, the character after a backslash is
// skipped, so an escaped quote does not end the string. For example, {"a":"[{"} reaches depth one,
// and a run of 65 '[' returns true at the 65th.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Parsed parse_message(std::string_view text) {
  // Neither error can echo an id, because none has been read yet, so both go out with a null id.
  if (too_deep(text)) return {std::nullopt, make_error(nullptr, rpc::kInvalidRequest, "Invalid Request: nesting too deep")};
  auto m = util::json_read(text);
  if (!m) return {std::nullopt, make_error(nullptr, rpc::kParseError, "Parse error")};
  return {std::move(*m), nullptr};
}

std::string to_text(const json& message) { return util::json_compact(message); }

// These look only at which keys are present, not at the types of their values.
bool is_request(const json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }
bool is_notification(const json& m) { return m.is_object() && m.contains("method") && !m.contains("id"); }
bool is_response(const json& m) {
  return m.is_object() && !m.contains("method") && m.contains("id") && (m.contains("result") || m.contains("error"));
}

}  // namespace mcp
