#include "util/json_text.h"

#include <array>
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

// 0: copied as is; 1: escaped; 2: starts a multi-byte sequence (or is stray).
constexpr std::array<unsigned char, 256> byte_classes(bool escape_del) {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (escape_del) t[0x7F] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClassesDel = byte_classes(true);
constexpr auto kClasses = byte_classes(false);

// True when none of the eight bytes needs a look: no control character, no
// quote, no backslash, no DEL, nothing above ASCII.
bool plain_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v; };
  const std::uint64_t special = ((w - ones * 0x20) & ~w) | zero_byte(w ^ (ones * '"')) |
                                zero_byte(w ^ (ones * '\\')) | zero_byte(w ^ (ones * 0x7F)) | w;
  return (special & highs) == 0;
}

void put_string(std::string& out, std::string_view s, const Style& style) {
  const auto& classes = style.escape_del ? kClassesDel : kClasses;
  out.push_back('"');
  std::size_t run = 0;  // start of the pending plain run
  std::size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size() && plain_word(s.data() + i)) i += 8;
    while (i < s.size() && classes[static_cast<unsigned char>(s[i])] == 0) ++i;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned cls = classes[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      if (const std::size_t n = utf8_sequence_length(s, i); n > 0) {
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
        if (c < 0x20 || c == 0x7F) {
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

}  // namespace util
