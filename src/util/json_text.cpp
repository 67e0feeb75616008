#include "util/json_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace util {

namespace {

struct Style {
  std::string_view item_sep;
  std::string_view key_sep;
  bool escape_del;      // 0x7F as \u007f rather than as itself
  bool nonfinite_null;  // NaN and infinities as null rather than NaN / Infinity
};

constexpr Style kLine{", ", ": ", true, false};
constexpr Style kCompact{",", ":", false, true};

// Marks the bytes of a word that need a look: control characters, the quote,
// the backslash, DEL and everything above ASCII. Bytes above the lowest mark
// may be marked wrongly (a borrow runs on), the lowest mark never is.
std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v; };
  return (((w - ones * 0x20) & ~w) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
          zero_byte(w ^ (ones * 0x7F)) | w) &
         highs;
}

// The same for one byte.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7F;
  return t;
}();

// Where the next byte that needs a look is, from `i` on; s.size() if none.
std::size_t next_special(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (const std::uint64_t marks = special_bytes(w); marks != 0)
      return i + static_cast<std::size_t>(std::countr_zero(marks) >> 3);
  }
  while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void put_string(std::string& out, std::string_view s, const Style& style) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending plain run
  std::size_t i = next_special(s, 0);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x7F && !style.escape_del) {
      i = next_special(s, i + 1);
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = utf8_sequence_length(s, i); n > 0) {
        i = next_special(s, i + n);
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
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(esc, sizeof esc);
        } else {
          out += "\xEF\xBF\xBD";  // a stray byte
        }
    }
    run = i + 1;
    i = next_special(s, run);
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <typename N>
void put_integer(std::string& out, N n) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void put(std::string& out, const nlohmann::ordered_json& v, const Style& style) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += style.item_sep;
        first = false;
        put_string(out, it.key(), style);
        out += style.key_sep;
        put(out, it.value(), style);
      }
      out.push_back('}');
      break;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += style.item_sep;
        first = false;
        put(out, item, style);
      }
      out.push_back(']');
      break;
    }
    case T::string: put_string(out, v.get_ref<const std::string&>(), style); break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: put_integer(out, v.get<std::int64_t>()); break;
    case T::number_unsigned: put_integer(out, v.get<std::uint64_t>()); break;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        if (style.nonfinite_null) out += "null";
        else if (std::isnan(d)) out += "NaN";
        else out += d > 0 ? "Infinity" : "-Infinity";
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

std::string json_line(const nlohmann::ordered_json& value) {
  std::string out;
  put(out, value, kLine);
  return out;
}

std::string json_compact(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(4096);  // one allocation for all but the largest answers
  put(out, value, kCompact);
  return out;
}

void json_compact_append(std::string& out, const nlohmann::ordered_json& value) { put(out, value, kCompact); }

void json_compact_string_append(std::string& out, std::string_view text) { put_string(out, text, kCompact); }

}  // namespace util
