/*
 * Hand-written JSON writer and reader for nlohmann::ordered_json. Writing walks the value
 * recursively through put, with a Style choosing separators, DEL escaping and how non-finite
 * floats appear. Strings go through put_string, which copies plain runs in bulk and stops only
 * where next_special finds a byte needing a look, scanning eight bytes at a time. Reading runs
 * Reader, a recursive descent parser that throws Bad for text that is not JSON and Defer for cases
 * it leaves to the library; json_read turns Bad into nullopt and Defer into a full parse by the
 * library.
 */
#include "util/json_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <climits>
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

// kLine serves json_line; kCompact serves all three compact writers.
constexpr Style kLine{", ", ": ", true, false};
constexpr Style kCompact{",", ":", false, true};

// Marks the bytes of a word that need a look: control characters, the quote,
// the backslash, DEL and everything above ASCII. Bytes above the lowest mark
// may be marked wrongly (a borrow runs on), the lowest mark never is.
std::uint64_t special_bytes(std::uint64_t w) {
  // zero_byte sets a byte's high bit when that byte of v is zero, so XOR with a repeated character
  // finds that character; w minus 0x20 in each byte flags bytes below 0x20, and or-ing in w flags
  // bytes whose high bit is already set.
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
  // Whole 8-byte words are scanned while they fit, and the remaining tail goes through kSpecial;
  // memcpy loads each word without alignment or aliasing trouble.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The lowest set bit divided by 8 (>> 3) is the offset of the first marked byte, e.g. bit 23
    // gives byte 2; only this lowest mark is trusted.
    if (const std::uint64_t marks = special_bytes(w); marks != 0)
      return i + static_cast<std::size_t>(std::countr_zero(marks) >> 3);
  }
  while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void put_string(std::string& out, std::string_view s, const Style& style) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending plain run
  // i jumps from one special byte to the next; plain stretches are appended in one piece only when
  // an escape or the end is reached.
  std::size_t i = next_special(s, 0);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // With escape_del off, DEL stays in the plain run and is copied as itself.
    if (c == 0x7F && !style.escape_del) {
      i = next_special(s, i + 1);
      continue;
    }
    if (c >= 0x80) {
      // A nonzero sequence length keeps those bytes in the run; zero falls through to the
      // replacement below.
      if (const std::size_t n = utf8_sequence_length(s, i); n > 0) {
        i = next_special(s, i + n);
        continue;
      }
    }
    // Flush the plain run before writing the escape for byte i.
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
    // Only the one byte at i is consumed, so a broken sequence yields one replacement per stray
    // byte.
    run = i + 1;
    i = next_special(s, run);
  }
  // Whatever plain run remains, possibly the whole string, is copied at the end.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <typename N>
void put_integer(std::string& out, N n) {
  // 32 bytes exceed the sign plus 20 digits of any 64-bit integer, so to_chars cannot run out of
  // room.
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
      // ordered_json iterates members in insertion order, so output keeps the document's key
      // order.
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
    // Kept apart from the signed case so values above INT64_MAX keep their exact digits.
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
      // to_chars with no format gives the shortest text that reads back as the same double.
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      out += text;
      // Keep a float recognisable as one.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      break;
    }
    // null, discarded and binary values all write null.
    default: out += "null"; break;
  }
}

// Reads one JSON value by recursive descent, building the document in place.
class Reader {
 public:
  using json = nlohmann::ordered_json;
  struct Bad {};    // not JSON
  struct Defer {};  // JSON, but the library's parser decides what it means

  explicit Reader(std::string_view text) : text_(text) {}

  json document() {
    // A leading 0xEF must begin the three-byte BOM; any other text starting with that byte is not
    // JSON.
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      if (text_.substr(0, 3) != "\xEF\xBB\xBF") throw Bad{};
      i_ = 3;
    }
    json out;
    space();
    value(out, 0);
    space();
    // As in the library, a NUL byte where a token would start ends the text.
    if (i_ != text_.size() && text_[i_] != '\0') throw Bad{};
    return out;
  }

 private:
  static constexpr int kMaxDepth = 256;  // deeper goes to the library, which does not recurse

  std::string_view text_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[i_]; }
  void expect(char c) {
    // at_end is checked too because peek returns NUL at the end, which would otherwise satisfy
    // expect('\0').
    if (peek() != c || at_end()) throw Bad{};
    ++i_;
  }
  void space() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++i_;
    }
  }
  // Just inside a container: false when `close` follows at once (taken).
  bool opened(char close) {
    space();
    // At the end this still returns true, and the caller's next read throws Bad.
    if (at_end() || text_[i_] != close) return true;
    ++i_;
    return false;
  }
  // After a member: true when a comma says another follows, false when
  // `close` ends the container (either taken).
  bool more(char close) {
    space();
    // Text ending inside a container is not JSON.
    if (at_end()) throw Bad{};
    if (text_[i_] == close) {
      ++i_;
      return false;
    }
    // Anything but a comma or the close fails here; a trailing comma fails on the next member,
    // which must follow it.
    expect(',');
    space();
    return true;
  }
  void literal(std::string_view word) {
    if (text_.substr(i_, word.size()) != word) throw Bad{};
    i_ += word.size();
  }

  void value(json& out, int depth) {
    if (at_end()) throw Bad{};
    switch (text_[i_]) {
      case '{': {
        // Throwing Defer instead of going deeper hands the whole text to the library, so this
        // recursion never exceeds 256 levels.
        if (depth >= kMaxDepth) throw Defer{};
        ++i_;
        out = json::object();
        // Works on the underlying member sequence directly, so the key search below can find
        // repeats.
        auto& members = out.get_ref<json::object_t&>();
        if (!opened('}')) return;
        members.reserve(4);  // growing copies the keys: most objects have no more
        do {
          std::string key;
          // string demands the opening quote, so a non-string key is not JSON.
          string(key);
          space();
          expect(':');
          space();
          // A repeated key keeps its first place and takes the last value.
          json* slot = nullptr;
          // e.g. {"a":1,"b":2,"a":3} yields a:3 followed by b:2.
          for (auto& m : members) {
            if (m.first == key) {
              slot = &m.second;
              break;
            }
          }
          // The recursive call fills the slot in place; the pointer is used before any later
          // emplace_back can move the members.
          if (!slot) slot = &members.emplace_back(std::move(key), nullptr).second;
          value(*slot, depth + 1);
        } while (more('}'));
        return;
      }
      case '[': {
        if (depth >= kMaxDepth) throw Defer{};
        ++i_;
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        if (!opened(']')) return;
        do {
          // The reference to the back item stays valid during the recursive call, since nothing
          // else joins this array until it returns.
          items.emplace_back();
          value(items.back(), depth + 1);
        } while (more(']'));
        return;
      }
      case '"': {
        std::string s;
        string(s);
        out = std::move(s);
        return;
      }
      case 't': literal("true"); out = true; return;
      case 'f': literal("false"); out = false; return;
      case 'n': literal("null"); out = nullptr; return;
      // Everything else is tried as a number, which rejects characters that cannot start one.
      default: number(out); return;
    }
  }

  void number(json& out) {
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) throw Bad{};
    // Digits accumulate into an unsigned magnitude and the sign is applied afterwards, which makes
    // INT64_MIN reachable.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading 0 takes only itself: in "01" the 1 stays unread, and document or more rejects it.
    if (text_[i_] == '0') {
      ++i_;
    } else if (text_[i_] >= '1' && text_[i_] <= '9') {
      while (!at_end() && text_[i_] >= '0' && text_[i_] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text_[i_] - '0');
        // e.g. 18446744073709551616, one past UINT64_MAX, sets the flag; such text then goes to
        // the library.
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
        ++i_;
      }
    } else {
      throw Bad{};
    }
    const char next = peek();
    // Fractions and exponents are never parsed here; the library decides their value.
    if (!at_end() && (next == '.' || next == 'e' || next == 'E')) throw Defer{};
    if (overflow) throw Defer{};
    if (!negative) {
      // Non-negative integers always become unsigned, even when a signed value would hold them.
      out = magnitude;
    } else if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
      // -9223372036854775808 has a magnitude one past INT64_MAX, so it cannot be negated from a
      // signed value and is set directly below.
      out = -static_cast<std::int64_t>(magnitude);
    } else if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = INT64_MIN;
    } else {
      // e.g. -9223372036854775809 lies below the int64 range and goes to the library.
      throw Defer{};
    }
  }

  unsigned hex4() {
    if (text_.size() - i_ < 4) throw Bad{};
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else throw Bad{};
    }
    return v;
  }

  // Picks 1 to 4 bytes by the code point's range; lone surrogates never arrive here, since string
  // rejects them and combines pairs first.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void string(std::string& s) {
    expect('"');
    std::size_t run = i_;
    for (;;) {
      i_ = next_special(text_, i_);
      if (at_end()) throw Bad{};
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == 0x7F) {  // needs escaping when written, not when read
        ++i_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(text_, i_);
        // Malformed UTF-8 inside a string is not JSON.
        if (n == 0) throw Bad{};
        i_ += n;
        continue;
      }
      // At a quote, backslash or control byte, the plain run before it is flushed.
      s.append(text_.data() + run, i_ - run);
      if (c == '"') {
        ++i_;
        return;
      }
      // Raw control characters must be escaped; all that can remain here is the backslash.
      if (c < 0x20) throw Bad{};
      ++i_;  // the backslash
      if (at_end()) throw Bad{};
      switch (text_[i_++]) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          // A lone low surrogate cannot start a character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw Bad{};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(i_, 2) != "\\u") throw Bad{};
            i_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Bad{};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(s, cp);
          break;
        }
        default: throw Bad{};
      }
      // The decoded escape is already written, so the next run starts after it.
      run = i_;
    }
  }
};

}  // namespace

std::optional<nlohmann::ordered_json> json_read(std::string_view text) {
  try {
    // Bad means the library would reject the text too, so no second parse is tried.
    return Reader(text).document();
  } catch (const Reader::Bad&) {
    return std::nullopt;
  } catch (const Reader::Defer&) {
  }
  // With exceptions off, a failed parse returns a discarded value instead of throwing.
  auto doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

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
