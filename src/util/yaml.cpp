/*
 * Converts between Value trees and YAML text on top of libyaml. Emitting goes through emit:
 * DirectEmitter writes block YAML straight into a string and returns false on anything outside its
 * subset, in which case its partial output is dropped and Emitter rebuilds the whole document from
 * libyaml events. Both writers choose single quotes by text_needs_quotes, so a string that would
 * read back as a number, boolean or null stays a string. Loading pulls libyaml parser events
 * through Loader, resolves untagged plain scalars by YAML 1.1 rules in resolve_plain, expands
 * aliases and merge keys, and caps both the node count and the nesting depth.
 */
#include "util/yaml.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <vector>

#include "util/text.h"

namespace util::yaml {

namespace {

// ---------------------------------------------------------------- emitting

int write_to_string(void* data, unsigned char* buffer, size_t size) {
  // This is libyaml's write handler. It appends each flushed chunk to the std::string passed as
  // data, and returning 1 reports success.
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::array<char, 64> buf{};
  // to_chars without a format gives the shortest text that reads back to the same double.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), end);
  // YAML 1.1 readers want a point in every float, and a signed exponent.
  const auto e = s.find_first_of("eE");
  std::string mantissa = s.substr(0, e), exponent = e == std::string::npos ? "" : s.substr(e + 1);
  // Example: 1.0 prints as "1" and becomes "1.0", which a YAML 1.1 reader resolves as a float
  // rather than an int; 0.5 stays "0.5".
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (exponent.empty()) return mantissa;
  if (exponent[0] != '-' && exponent[0] != '+') exponent = "+" + exponent;
  return mantissa + "e" + exponent;
}

// Fallback writer: turns a Value into libyaml events and collects the emitted bytes in out_. Each
// instance serves one run, since run moves out_ away.
class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, write_to_string, &out_);
    // Unicode mode lets non-ASCII characters through unescaped. An indent of 2 matches the step in
    // DirectEmitter::push_indent, so both writers agree on layout.
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::string run(const Value& v) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    // The final 1 marks the document start as implicit, and the matching 1 below does the same for
    // the end, so no "---" or "..." markers are written.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    node(v);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    return std::move(out_);
  }

 private:
  void emit(yaml_event_t& ev) {
    // Any emitter failure becomes a YamlError carrying libyaml's problem text.
    if (!yaml_emitter_emit(&emitter_, &ev))
      throw YamlError(std::string("YAML emitter: ") + (emitter_.problem ? emitter_.problem : "failed"));
  }

  void scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t ev;
    // The scalar gets no anchor or tag, and the two 1s let it be read back without a tag in both
    // plain and quoted form. The const_cast only satisfies libyaml's non-const parameter.
    yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                 static_cast<int>(text.size()), 1, 1, style);
    emit(ev);
  }

  void text(const std::string& raw) {
    // Almost every text is well-formed already: copy only to mend one.
    std::string mended;
    if (!is_valid_utf8(raw)) mended = to_valid_utf8(raw);
    // to_valid_utf8 of an invalid text always adds at least one replacement character, so an empty
    // mended means raw was valid.
    const std::string& s = mended.empty() ? raw : mended;
    if (text_needs_quotes(s))
      scalar(s, YAML_SINGLE_QUOTED_SCALAR_STYLE);
    else if (s.find('\n') != std::string::npos)
      scalar(s, YAML_LITERAL_SCALAR_STYLE);  // libyaml falls back to quotes when it must
    else
      scalar(s, YAML_ANY_SCALAR_STYLE);
  }

  void node(const Value& v) {
    yaml_event_t ev;
    switch (v.type()) {
      case Value::value_t::object:
        // Empty collections use flow style, {} and [], because the block form cannot show them.
        // Keys go through text, so they follow the same quoting rules as values.
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1,
                                            v.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (const auto& [k, item] : v.items()) {
          text(k);
          node(item);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        break;
      case Value::value_t::array:
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1,
                                             v.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        for (const auto& item : v) node(item);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        break;
      case Value::value_t::string:
        text(v.get_ref<const std::string&>());
        break;
      case Value::value_t::boolean:
        scalar(v.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
        break;
      case Value::value_t::number_integer:
        scalar(std::to_string(v.get<std::int64_t>()), YAML_PLAIN_SCALAR_STYLE);
        break;
      case Value::value_t::number_unsigned:
        scalar(std::to_string(v.get<std::uint64_t>()), YAML_PLAIN_SCALAR_STYLE);
        break;
      case Value::value_t::number_float:
        scalar(float_text(v.get<double>()), YAML_PLAIN_SCALAR_STYLE);
        break;
      default:  // null, and the binary/discarded kinds we never produce
        scalar("null", YAML_PLAIN_SCALAR_STYLE);
        break;
    }
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

// ------------------------------------------------------- the direct writer
//
// Most result documents are block collections of one-line texts, numbers,
// booleans and nulls. For those, this writer produces exactly the bytes the
// libyaml emitter above would, without its event copies and buffering: it
// keeps the same state (indent stack, column, whether the last thing written
// was white space or indentation) and takes the same decisions. Whatever it
// does not reproduce — multi-line texts, control characters, characters
// outside the Basic Multilingual Plane, keys too long for the simple form, a
// scalar at the root — makes it give up, and the document goes to libyaml.

class DirectEmitter {
 public:
  explicit DirectEmitter(std::string& out) : out_(out) {}

  bool run(const Value& v) {
    // The root must be a collection; a bare scalar is left to Emitter. On false the caller drops
    // out, which may hold a partial document, and the indent stack is left as it was.
    if (!v.is_structured()) return false;
    if (!node(v, false)) return false;
    // After the last scalar the column is past the indent, so this ends the output with one
    // newline: {"a":1} gives "a: 1\n".
    write_indent();  // the implicit document end
    return true;
  }

 private:
  struct Scalar {
    // chars counts code points, not bytes, so column_ stays right for multi-byte text.
    bool ok = true;           // within what this writer reproduces (and well-formed UTF-8)
    bool plain_allowed = true;
    std::size_t chars = 0;    // characters, for the column
  };

  // libyaml's notion of a printable character, for the one-line subset: the
  // length of the UTF-8 sequence at i when it is printable and no line break,
  // else 0.
  static std::size_t printable_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c <= 0x7e) return 1;
    // Precondition: i < s.size(). Bytes below 0xC2 (continuations and overlong leads) are refused
    // outright, and so are bytes from 0xF0 up, so any text with a four-byte character goes to
    // libyaml.
    if (c < 0xc2 || c >= 0xf0) return 0;  // controls, DEL, and four-byte sequences
    const std::size_t n = utf8_sequence_length(s, i);
    if (n < 2) return 0;
    // Here n >= 2, and the 0xE2, 0xED and 0xEF leads pass utf8_sequence_length only as three-byte
    // sequences, so reading s[i + 2] below stays in bounds.
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xc2 && c1 < 0xa0) return 0;                                    // C1 controls, NEL
    if (c == 0xe2 && c1 == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) return 0;  // LS, PS
    if (c == 0xed && c1 >= 0xa0) return 0;
    if (c == 0xef) {
      const auto c2 = static_cast<unsigned char>(s[i + 2]);
      // Rejects the byte order mark U+FEFF and the noncharacters U+FFFE and U+FFFF.
      if ((c1 == 0xbb && c2 == 0xbf) || (c1 == 0xbf && (c2 == 0xbe || c2 == 0xbf))) return 0;
    }
    return n;
  }

  // True when one of the eight bytes at p is in kLook below: a control
  // character, DEL, ':', '#' or anything above ASCII.
  static bool word_needs_look(const char* p) {
    std::uint64_t w;
    // memcpy reads eight bytes with no alignment requirement; the caller guarantees that eight
    // bytes remain.
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v; };
    // Each term sets a byte's high bit. Bytes below 0x20 are caught by the subtract-and-mask test,
    // bytes equal to ':', '#' or DEL by zero_byte on an XOR, and bytes from 0x80 by w itself. Each
    // term is exact as a yes/no test, so their OR is too; the bytewise loop then finds which byte
    // it was.
    const std::uint64_t look = ((w - ones * 0x20) & ~w) | zero_byte(w ^ (ones * ':')) | zero_byte(w ^ (ones * '#')) |
                               zero_byte(w ^ (ones * 0x7f)) | w;
    return (look & highs) != 0;
  }

  static Scalar analyze(std::string_view s) {
    Scalar r;
    // An empty text counts as ok and plain-allowed, with zero characters; scalar decides whether
    // it still needs quotes.
    if (s.empty()) return r;  // plain in a block value; keys never get here
    if (s.size() >= 3 && (s.starts_with("---") || s.starts_with("..."))) r.plain_allowed = false;
    if (s.front() == ' ' || s.back() == ' ') r.plain_allowed = false;
    // Indicators that forbid the plain form where they start the text, and
    // the ones that do so anywhere when a space is next to them.
    const char first = s.front();
    // A first character from this set would start a comment, flow collection, anchor, alias, tag,
    // block scalar, quoted scalar or directive, or is reserved.
    if (std::string_view("#,[]{}&*!|>'\"%@`").find(first) != std::string_view::npos) r.plain_allowed = false;
    // '?', ':' and '-' block the plain form only when they stand alone or are followed by a space,
    // so "-1" and ":x" stay plain but "- x" does not.
    if ((first == '?' || first == ':' || first == '-') && (s.size() == 1 || s[1] == ' ')) r.plain_allowed = false;
    // Bytes that need a look: controls, DEL, ':', '#' and everything above ASCII.
    static constexpr auto kLook = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 0x20; ++c) t[c] = true;
      for (int c = 0x7f; c < 0x100; ++c) t[c] = true;
      t[':'] = t['#'] = true;
      return t;
    }();
    // Each pass counts a run of ordinary bytes, then consumes one special item, a multi-byte
    // character or a ':' or '#', which the loop's ++r.chars counts. Example: "a:b" gives chars 3,
    // with the ':' counted by the increment.
    for (std::size_t i = 0; i < s.size(); ++r.chars) {
      const std::size_t run = i;
      while (i + 8 <= s.size() && !word_needs_look(s.data() + i)) i += 8;
      while (i < s.size() && !kLook[static_cast<unsigned char>(s[i])]) ++i;
      r.chars += i - run;
      if (i == s.size()) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t n = printable_at(s, i);
        // A non-printable or ill-formed character makes the whole text unreproducible; text() then
        // decides between mending it and giving up.
        if (n == 0) return Scalar{false, false, 0};
        i += n;
        continue;
      }
      // Tabs, other control characters and DEL are left to libyaml.
      if (c < 0x20 || c == 0x7f) return Scalar{false, false, 0};
      // A ": " or a final ':' would read as a mapping key, and " #" would start a comment. At
      // index 0 these cases are already covered by the first-character rules.
      if (i > 0 && ((c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) || (c == '#' && s[i - 1] == ' ')))
        r.plain_allowed = false;
      ++i;
    }
    return r;
  }

  void put(char c) {
    out_.push_back(c);
    ++column_;
  }

  // Only for ASCII indicators, since column_ grows by bytes here.
  void put_text(std::string_view s) {  // ASCII only: the column counts characters
    out_.append(s);
    column_ += static_cast<int>(s.size());
  }

  void write_indent() {
    // Follows libyaml's indentation step: a negative indent_, meaning no collection is open yet,
    // counts as column 0. It breaks the line unless the cursor already sits at the indent right
    // after indentation, then pads with spaces and marks the position as white space and
    // indentation.
    const int indent = indent_ >= 0 ? indent_ : 0;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) {
      out_.push_back('\n');
      column_ = 0;
    }
    while (column_ < indent) put(' ');
    whitespace_ = true;
    indention_ = true;
  }

  void write_indicator(std::string_view indicator, bool need_whitespace, bool is_whitespace, bool is_indention) {
    // need_whitespace inserts a separating space unless the last output was white space.
    // indention_ survives only for indicators that count as indentation, which here is only the
    // sequence dash.
    if (need_whitespace && !whitespace_) put(' ');
    put_text(indicator);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }

  void push_indent(bool indentless) {
    indents_.push_back(indent_);
    // The first collection starts at indent 0, and an indentless sequence keeps its parent's
    // indent, so a list under a key prints as "key:\n- a". Any other nesting adds two columns,
    // like Emitter's indent setting.
    if (indent_ < 0)
      indent_ = 0;
    else if (!indentless)
      indent_ += 2;
  }

  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // One scalar; quoted asks for single quotes (otherwise libyaml's choice).
  bool scalar(std::string_view s, bool quoted, bool simple_key) { return scalar(s, analyze(s), quoted, simple_key); }

  bool scalar(std::string_view s, const Scalar& a, bool quoted, bool simple_key) {
    if (!a.ok) return false;
    // Longer keys make libyaml switch to the "? " complex-key form, which this writer does not
    // reproduce, so it gives up.
    if (simple_key && s.size() > 128) return false;  // libyaml writes a "? " key then
    // An empty key is written as '' because nothing else would mark it.
    if (quoted || !a.plain_allowed || (s.empty() && simple_key)) {
      write_indicator("'", true, false, false);
      // Single quotes escape only by doubling, so it's becomes 'it''s'. Each doubled quote adds
      // one column on top of a.chars.
      for (std::size_t i = 0;;) {
        const std::size_t q = s.find('\'', i);
        if (q == std::string_view::npos) {
          out_.append(s.substr(i));
          break;
        }
        out_.append(s.substr(i, q + 1 - i));
        out_.push_back('\'');
        ++column_;
        i = q + 1;
      }
      column_ += static_cast<int>(a.chars);
      write_indicator("'", false, false, false);
    } else {
      // A plain scalar after an indicator such as ':' or '-' needs a separating space.
      if (!whitespace_ && !s.empty()) put(' ');
      out_.append(s);
      column_ += static_cast<int>(a.chars);
    }
    whitespace_ = false;
    indention_ = false;
    return true;
  }

  bool text(const std::string& raw, bool simple_key) {
    // The analysis checks the UTF-8 too: only a text it refuses can need mending.
    Scalar a = analyze(raw);
    // The analysis checks UTF-8 as it goes, so a text it accepts needs no mending and goes
    // straight out.
    if (a.ok) return scalar(raw, a, text_needs_quotes(raw), simple_key);
    // Valid UTF-8 that analyze still refuses holds control characters, line breaks or four-byte
    // characters, and only libyaml writes those.
    if (is_valid_utf8(raw)) return false;
    const std::string mended = to_valid_utf8(raw);
    // The mended text can still fail analysis; scalar then returns false and the document goes to
    // libyaml.
    return scalar(mended, analyze(mended), text_needs_quotes(mended), simple_key);
  }

  bool node(const Value& v, bool mapping_context) {
    switch (v.type()) {
      case Value::value_t::object:
        // Empty collections print as {} or [] in flow style, matching Emitter.
        if (v.empty()) return empty_collection("{", "}");
        push_indent(false);
        for (const auto& [k, item] : v.items()) {
          write_indent();
          if (!text(k, true)) return false;
          write_indicator(":", false, false, false);
          // mapping_context true lets a sequence value take the indentless form.
          if (!node(item, true)) return false;
        }
        pop_indent();
        return true;
      case Value::value_t::array:
        if (v.empty()) return empty_collection("[", "]");
        // A sequence is indentless only as a mapping value. After a "- " the cursor is still on
        // indentation, so a nested list gets its own two-column step. Example: {"a":[1,2]} gives
        // "a:\n- 1\n- 2\n".
        push_indent(mapping_context && !indention_);
        for (const auto& item : v) {
          write_indent();
          write_indicator("-", true, false, true);
          if (!node(item, false)) return false;
        }
        pop_indent();
        return true;
      case Value::value_t::string:
        return text(v.get_ref<const std::string&>(), false);
      case Value::value_t::boolean:
        return scalar(v.get<bool>() ? "true" : "false", false, false);
      case Value::value_t::number_integer: {
        // 24 bytes cover the longest 64-bit integer with its sign.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        return scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), false, false);
      }
      case Value::value_t::number_unsigned: {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
        return scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), false, false);
      }
      case Value::value_t::number_float:
        return scalar(float_text(v.get<double>()), false, false);
      default:
        return scalar("null", false, false);
    }
  }

  bool empty_collection(std::string_view open, std::string_view close) {
    // need_whitespace gives "key: {}" after a colon and "- []" after a dash.
    write_indicator(open, true, true, false);
    write_indicator(close, false, false, false);
    return true;
  }

  std::string& out_;
  // indent_ stays -1 until the first collection opens, and indents_ holds the values pop_indent
  // restores. column_ counts characters on the current line. whitespace_ and indention_ record
  // whether the last output was white space and whether the line holds only indentation so far, as
  // libyaml tracks them.
  int indent_ = -1;
  std::vector<int> indents_;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
};

// ---------------------------------------------------------------- loading

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Returns 1 for a YAML 1.1 true word, 0 for a false word and -1 for anything else. Matching is
// exact, so "tRuE" stays text.
int bool_word(std::string_view s) {
  static const std::array<std::string_view, 9> yes = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::array<std::string_view, 9> no = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto w : yes)
    if (s == w) return 1;
  for (auto w : no)
    if (s == w) return 0;
  return -1;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Value of a sexagesimal number "a:b:c" (YAML 1.1), or nullopt.
std::optional<double> sexagesimal(std::string_view body) {
  // Each colon-separated part is parsed with strtod and folded in base 60: "1:30" gives 90 and
  // "1:30:15.5" gives 5415.5. An empty part or trailing characters give nullopt.
  double value = 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = body.find(':', start);
    const std::string part = without_underscores(body.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (part.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(part.c_str(), &end);
    if (*end) return std::nullopt;
    value = value * 60 + d;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return value;
}

Value resolve_int(std::string_view s) {
  static const std::regex re(
      R"(^[-+]?0b[0-1_]+$|^[-+]?0[0-7_]+$|^[-+]?(0|[1-9][0-9_]*)$|^[-+]?0x[0-9a-fA-F_]+$|^[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+$)");
  // A text matching none of the YAML 1.1 integer forms gives null, which resolve_plain reads as
  // "not an int".
  if (!std::regex_match(s.begin(), s.end(), re)) return Value();
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '-' || body[0] == '+') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.find(':') != std::string_view::npos) {
    auto v = sexagesimal(body);
    // Sexagesimal values above 9.0e18 are refused, so the cast to int64 below stays in range.
    if (!v || *v > 9.0e18) return Value();
    const auto i = static_cast<std::int64_t>(*v);
    return negative ? -i : i;
  }
  std::string digits = without_underscores(body);
  int base = 10;
  // The prefix picks the base: "0x1F" gives 31 and "0b101" gives 5. A leading 0 with more digits
  // means octal, so "010" gives 8.
  if (digits.starts_with("0b")) {
    base = 2;
    digits = digits.substr(2);
  } else if (digits.starts_with("0x")) {
    base = 16;
    digits = digits.substr(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits = digits.substr(1);
  }
  // Only a prefix followed by underscores leaves no digits; for example, "0b_" gives 0.
  if (digits.empty()) return std::int64_t{0};
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return Value();  // too large: stays text
  if (negative) {
    // Negatives reach down to INT64_MIN: u = 2^63 is allowed, and 0 - u wraps to that value.
    if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) return Value();
    return static_cast<std::int64_t>(0 - u);
  }
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  // Positive values above INT64_MAX are kept as unsigned.
  return u;
}

Value resolve_float(std::string_view s) {
  static const std::regex re(
      R"(^[-+]?([0-9][0-9_]*)\.[0-9_]*([eE][-+][0-9]+)?$|^\.[0-9_]+([eE][-+][0-9]+)?$|^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  // A YAML 1.1 float needs a '.', so "1e3" matches neither this rule nor the int rule and stays
  // text.
  if (!std::regex_match(s.begin(), s.end(), re)) return Value();
  std::string_view body = s;
  double sign = 1;
  if (body[0] == '-' || body[0] == '+') {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  const std::string lower = ascii_lower(body);
  if (lower == ".inf") return sign * INFINITY;
  if (lower == ".nan") return NAN;
  if (body.find(':') != std::string_view::npos) {
    auto v = sexagesimal(body);
    if (!v) return Value();
    return sign * *v;
  }
  const std::string digits = without_underscores(body);
  // strtod parses the rest once the underscores are gone; the regex has already fixed its form, so
  // "1_000.5" gives 1000.5.
  return sign * std::strtod(digits.c_str(), nullptr);
}

std::string mark_text(const yaml_mark_t& m) {
  // libyaml marks are zero-based, and messages show them from 1.
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

std::size_t count_nodes(const Value& v) {
  // Counts the value plus every descendant, so an alias to [1, 2] costs 3 nodes.
  std::size_t n = 1;
  if (v.is_structured())
    for (const auto& item : v) n += count_nodes(item);
  return n;
}

class Loader {
 public:
  Loader(std::string_view text, std::size_t max_nodes) : max_nodes_(max_nodes) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Loader() { yaml_parser_delete(&parser_); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Value run() {
    expect(YAML_STREAM_START_EVENT);
    Event ev;
    next(ev);
    // Exactly one document is accepted: an empty stream gives null, and a second document throws
    // with its position.
    if (ev.e.type == YAML_STREAM_END_EVENT) return Value();
    if (ev.e.type != YAML_DOCUMENT_START_EVENT) throw YamlError("expected the start of a document");
    Event first;
    next(first);
    Value doc = node(first);
    expect(YAML_DOCUMENT_END_EVENT);
    Event after;
    next(after);
    if (after.e.type != YAML_STREAM_END_EVENT)
      throw YamlError("expected a single document in the stream, but found another document at " +
                      mark_text(after.e.start_mark));
    return doc;
  }

 private:
  // Owns one parsed event and frees it at scope exit; copying is deleted so that no two owners
  // free the same event.
  struct Event {
    yaml_event_t e{};
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&e); }
  };

  void next(Event& ev) {
    // Parser failures become a YamlError of the form "<context> at line L, column C: <problem> at
    // line L, column C", with the context part only when libyaml supplies one.
    if (!yaml_parser_parse(&parser_, &ev.e)) throw YamlError(parser_error());
  }

  void expect(yaml_event_type_t type) {
    Event ev;
    next(ev);
    if (ev.e.type != type) throw YamlError("unexpected YAML structure at " + mark_text(ev.e.start_mark));
  }

  std::string parser_error() const {
    std::string msg;
    if (parser_.context) msg += std::string(parser_.context) + " at " + mark_text(parser_.context_mark) + ": ";
    msg += parser_.problem ? parser_.problem : "invalid YAML";
    msg += " at " + mark_text(parser_.problem_mark);
    return msg;
  }

  void count(std::size_t n) {
    // nodes_ accumulates over the whole document, every alias expansion included, so chains of
    // aliases that multiply the size stop at max_nodes_.
    nodes_ += n;
    if (nodes_ > max_nodes_)
      throw YamlError("document is too large: more than " + std::to_string(max_nodes_) +
                      " nodes after expanding aliases");
  }

  void remember(const yaml_char_t* anchor, const Value& v) {
    // Called after the node is built, so an alias inside its own anchored node is undefined. A
    // reused anchor name replaces the earlier value for later aliases.
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = v;
  }

  Value scalar(const yaml_event_t& e) {
    const std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
    // Untagged plain scalars resolve by YAML 1.1 rules; untagged quoted ones are always strings.
    if (!tag) return e.data.scalar.plain_implicit ? resolve_plain(text) : Value(text);
    const std::string t(tag);
    // The non-specific '!' tag and !!str keep the text as it is.
    if (t == "!" || t == "tag:yaml.org,2002:str") return text;
    Value v = resolve_plain(text);
    const bool fits = (t == "tag:yaml.org,2002:null" && v.is_null()) ||
                      (t == "tag:yaml.org,2002:bool" && v.is_boolean()) ||
                      (t == "tag:yaml.org,2002:int" && v.is_number_integer()) ||
                      (t == "tag:yaml.org,2002:float" && v.is_number());
    // !!float also accepts an integer form and converts it, so "!!float 3" loads as 3.0.
    if (t == "tag:yaml.org,2002:float" && v.is_number_integer()) return v.get<double>();
    if (fits) return v;
    // Any other tag throws here, and so does a standard tag whose text resolves to another kind,
    // such as "!!int abc".
    throw YamlError("could not determine a constructor for the tag '" + t + "' at " + mark_text(e.start_mark));
  }

  static std::string key_text(const Value& k, const yaml_mark_t& mark) {
    // Mapping keys always become strings: null gives "null", floats use float_text, and booleans
    // and integers use their JSON text such as "true" or "42". Collections as keys throw.
    if (k.is_string()) return k.get<std::string>();
    if (k.is_structured()) throw YamlError("found an unacceptable mapping key at " + mark_text(mark));
    if (k.is_null()) return "null";
    if (k.is_number_float()) return float_text(k.get<double>());
    return k.dump();
  }

  static void merge_into(Value& target, const Value& source, const yaml_mark_t& mark) {
    // Keys already in target win, and within a sequence of mappings an earlier mapping wins over
    // later ones. Example: {a: 1, <<: {a: 2, b: 3}} gives a: 1, b: 3.
    auto merge_one = [&](const Value& m) {
      if (!m.is_object()) throw YamlError("expected a mapping for merging at " + mark_text(mark));
      for (const auto& [k, v] : m.items())
        if (!target.contains(k)) target[k] = v;
    };
    if (source.is_array()) {
      for (const auto& m : source) merge_one(m);
    } else {
      merge_one(source);
    }
  }

  Value node(Event& ev) {
    const yaml_event_t& e = ev.e;
    // depth_ counts the open nodes on the current path, and loading stops past 512 levels before
    // the recursion goes deeper.
    if (++depth_ > 512) throw YamlError("document nests too deeply at " + mark_text(e.start_mark));
    Value result;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end())
          throw YamlError("found undefined alias '" + name + "' at " + mark_text(e.start_mark));
        // An alias costs as many nodes as its expanded value and is inserted as a copy.
        count(count_nodes(it->second));
        result = it->second;
        break;
      }
      case YAML_SCALAR_EVENT:
        count(1);
        result = scalar(e);
        remember(e.data.scalar.anchor, result);
        break;
      case YAML_SEQUENCE_START_EVENT: {
        count(1);
        result = Value::array();
        while (true) {
          Event item;
    next(item);
          if (item.e.type == YAML_SEQUENCE_END_EVENT) break;
          result.push_back(node(item));
        }
        remember(e.data.sequence_start.anchor, result);
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        count(1);
        result = Value::object();
        while (true) {
          Event k;
    next(k);
          if (k.e.type == YAML_MAPPING_END_EVENT) break;
          // Only a plain, untagged "<<" is a merge key; a quoted '<<' is an ordinary key.
          const bool merge = k.e.type == YAML_SCALAR_EVENT && k.e.data.scalar.plain_implicit &&
                             k.e.data.scalar.length == 2 && std::memcmp(k.e.data.scalar.value, "<<", 2) == 0;
          const yaml_mark_t mark = k.e.start_mark;
          // The merge key's own event never goes through node, so it is neither counted nor
          // remembered.
          Value key = merge ? Value("<<") : node(k);
          Event v;
    next(v);
          Value value = node(v);
          if (merge)
            merge_into(result, value, mark);
          else
            result[key_text(key, mark)] = std::move(value);
        }
        remember(e.data.mapping_start.anchor, result);
        break;
      }
      default:
        throw YamlError("unexpected YAML event at " + mark_text(e.start_mark));
    }
    --depth_;
    return result;
  }

  yaml_parser_t parser_{};
  std::map<std::string, Value> anchors_;
  std::size_t nodes_ = 0;
  std::size_t max_nodes_;
  int depth_ = 0;
};

}  // namespace

bool text_needs_quotes(std::string_view s) {
  // True for texts that a YAML 1.1 reader would resolve to something other than a string, so both
  // writers single-quote them. These are empty text, the special words in any case (such as "Yes"
  // or "NULL") and anything that looks numeric.
  if (s.empty()) return true;
  static const std::array<std::string_view, 16> words = {"y",   "n",  "yes", "no",   "on",   "off",   "true",   "false",
                                                         "null", "~", "=",   "<<",   ".inf", "+.inf", "-.inf",  ".nan"};
  // Every word above starts with one of these, in either case.
  if (s.size() <= 5 && std::string_view("yYnNoOtTfF~=<.+-").find(s[0]) != std::string_view::npos) {
    const std::string lower = ascii_lower(s);
    for (auto w : words)
      if (lower == w) return true;
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A numeric start is a digit, or a sign or '.' followed by a digit or '.'. So "-5" and ".5"
  // qualify, but "-x" does not.
  const bool numeric_start = digit(s[0]) || ((s[0] == '-' || s[0] == '+' || s[0] == '.') && s.size() > 1 &&
                                             (digit(s[1]) || s[1] == '.'));
  if (numeric_start) {
    // Numbers in every base and notation, times, dates and timestamps are all
    // drawn from this alphabet; quoting a text that merely looks like one is
    // harmless, leaving a real one plain is not.
    static constexpr std::string_view alphabet = "0123456789_.:+-eExXoObBabcdefABCDEFTtZz ";
    // Example: "1e3" and "12:30" are quoted, while "12 apples" stays plain because 'p' is outside
    // the alphabet.
    if (s.find_first_not_of(alphabet) == std::string_view::npos) return true;
  }
  return false;
}

Value resolve_plain(std::string_view s) {
  // Order matters: null words first, then booleans, then integers before floats, so "1" is an int
  // and "1.0" a float; anything else stays a string.
  if (is_null_word(s)) return Value();
  if (const int b = bool_word(s); b >= 0) return b == 1;
  if (!s.empty()) {
    const char c = s[0];
    // Number rules run only for texts that start like a number, which keeps the regexes away from
    // ordinary words.
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      if (Value i = resolve_int(s); !i.is_null()) return i;
      if (Value f = resolve_float(s); !f.is_null()) return f;
    }
  }
  return std::string(s);
}

std::string emit(const Value& value) {
  std::string out;
  out.reserve(1024);
  // When the direct writer gives up, its partial output in out is dropped, and libyaml writes the
  // document from scratch.
  if (DirectEmitter(out).run(value)) return out;
  return Emitter().run(value);
}

std::optional<std::string> emit_direct(const Value& value) {
  std::string out;
  // Gives nullopt exactly when the direct writer gives up, with no fallback.
  if (DirectEmitter(out).run(value)) return out;
  return std::nullopt;
}

std::string emit_with_libyaml(const Value& value) { return Emitter().run(value); }

// max_nodes bounds the node count after alias expansion.
Value load(std::string_view text, std::size_t max_nodes) { return Loader(text, max_nodes).run(); }

}  // namespace util::yaml
