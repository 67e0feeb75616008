#pragma once
// JSON-RPC 2.0 framing and the MCP protocol revisions we speak.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

using json = nlohmann::ordered_json;

namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
}  // namespace rpc

// Oldest first. A client asking for one of these gets it; any other request
// gets the newest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                      "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// What an HTTP client that sends no MCP-Protocol-Version header speaks.
inline constexpr std::string_view kDefaultHttpProtocolVersion = "2025-03-26";

bool is_supported_version(std::string_view version);
std::string negotiate_version(std::string_view requested);
// True when `version` is at least `than` (both dates in the revision format).
bool version_at_least(std::string_view version, std::string_view than);

json make_response(const json& id, json result);
json make_error(const json& id, int code, const std::string& message);
json make_notification(const std::string& method, json params);

// Parses one message text. On failure the error response to send instead.
struct Parsed {
  std::optional<json> message;
  json error;  // set when message is empty
};
Parsed parse_message(std::string_view text);

// The text of a message as it goes on the wire (invalid UTF-8 in tool output
// is replaced rather than aborting the answer).
std::string to_text(const json& message);

// Message kinds by shape. A request has a method and an id; a notification a
// method and no id; a response an id and a result or error.
bool is_request(const json& m);
bool is_notification(const json& m);
bool is_response(const json& m);

}  // namespace mcp
