#include "mcp/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace mcp {

namespace {

// Every answer goes through here, so this is a plain, fast writer of compact
// JSON: non-ASCII text as itself, control characters escaped, and a byte that
// is not part of well-formed UTF-8 replaced by U+FFFD so the line stays valid.

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
std::size_t multibyte_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return 0;
  }
  return len;
}

// 0: copied as is; 1: escaped; 2: starts a multi-byte sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending plain run
  for (std::size_t i = 0; i < s.size();) {
    // Skip plain ASCII eight bytes at a time: none below 0x20, none with the
    // high bit, no quote, no backslash.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      const auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
      const std::uint64_t special =
          ((w - ones * 0x20) & ~w) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | w;
      if (special & highs) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      if (const std::size_t n = multibyte_length(s, i); n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(esc, sizeof esc);
        } else {
          out += "\xEF\xBF\xBD";  // a stray byte
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <typename N>
void put_number(std::string& out, N n) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void put_value(std::string& out, const json& v) {
  using T = json::value_t;
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, it.key());
        out.push_back(':');
        put_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        put_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case T::string: put_string(out, v.get_ref<const std::string&>()); break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: put_number(out, v.get<std::int64_t>()); break;
    case T::number_unsigned: put_number(out, v.get<std::uint64_t>()); break;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";  // JSON has no spelling for these
        break;
      }
      char buf[64];
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      out += text;
      // Keep a float recognisable as one.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

bool is_supported_version(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

std::string negotiate_version(std::string_view requested) {
  return std::string(is_supported_version(requested) ? requested : kLatestProtocolVersion);
}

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
  if (too_deep(text)) return {std::nullopt, make_error(nullptr, rpc::kInvalidRequest, "Invalid Request: nesting too deep")};
  json m = json::parse(text.begin(), text.end(), nullptr, false);
  if (m.is_discarded()) return {std::nullopt, make_error(nullptr, rpc::kParseError, "Parse error")};
  return {std::move(m), nullptr};
}

std::string to_text(const json& message) {
  std::string out;
  out.reserve(256);
  put_value(out, message);
  return out;
}

bool is_request(const json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }
bool is_notification(const json& m) { return m.is_object() && m.contains("method") && !m.contains("id"); }
bool is_response(const json& m) {
  return m.is_object() && !m.contains("method") && m.contains("id") && (m.contains("result") || m.contains("error"));
}

}  // namespace mcp
