#pragma once
// JSON text written by hand rather than by the JSON library's dump: every
// answer on the wire and every audit record passes through here, and the
// library's writer costs several times more per byte. Non-ASCII text is
// written as itself; a byte that is not part of well-formed UTF-8 becomes
// U+FFFD, so the output is always valid.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// One line with ", " and ": " separators, DEL escaped, non-finite numbers as
// NaN / Infinity: the shape of our audit records.
std::string json_line(const nlohmann::ordered_json& value);

// Compact JSON with no blanks, non-finite numbers as null: protocol messages.
std::string json_compact(const nlohmann::ordered_json& value);
// The same, added to the end of `out`.
void json_compact_append(std::string& out, const nlohmann::ordered_json& value);
// One string value in the compact form, quotes included, added to `out`.
void json_compact_string_append(std::string& out, std::string_view text);

// JSON text read by hand too, for the same reason: every request passes
// through here. The document, or nothing when the text is not exactly one
// JSON value. It accepts what the library's parser accepts (whitespace
// around the value, a leading UTF-8 byte order mark, strict UTF-8 in
// strings, a NUL byte after the value ending the text) and builds the same
// value: integers as signed or unsigned as
// the library makes them, a repeated key's last value in its first place;
// numbers with a fraction or an exponent, integers out of range and very
// deep nesting are left to the library's parser.
std::optional<nlohmann::ordered_json> json_read(std::string_view text);

}  // namespace util
