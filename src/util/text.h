#pragma once
// Small text helpers shared by every layer: UTF-8 hygiene and case mapping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when s is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// Position of the first byte that breaks UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s);

// Copy of s where every ill-formed sequence is replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Windows-1251 bytes as UTF-8; nullopt when a byte has no character in that
// code page (0x98 is the only one).
std::optional<std::string> cp1251_to_utf8(std::string_view bytes);

// ASCII-only case mapping (settings keys and choices are ASCII).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

std::string trim(std::string_view s);

// CR LF and lone CR become LF.
std::string lf_newlines(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// ['a', 'b'] — the way messages list names.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace util
