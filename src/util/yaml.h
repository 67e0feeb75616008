#pragma once
// YAML on libyaml: the block-style emitter behind every tool result document
// and a safe loader for plain data (settings, service configuration files).
// Documents are held as nlohmann::ordered_json, which keeps insertion order.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace util::yaml {

using Value = nlohmann::ordered_json;

struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Renders value as one block-style YAML document ending with a line break.
// Texts that a YAML reader could take for another type are quoted; non-ASCII
// text is written as itself; ill-formed UTF-8 is replaced by U+FFFD.
std::string emit(const Value& value);

// emit() writes most documents directly and hands the rest to libyaml; both
// roads must give the same bytes. These two take one road each: the direct
// one answers nothing for a document it leaves to libyaml.
std::optional<std::string> emit_direct(const Value& value);
std::string emit_with_libyaml(const Value& value);

// True when a plain scalar with this text could be read back as something
// other than the same text by a YAML 1.1 or 1.2 reader.
bool text_needs_quotes(std::string_view text);

// Loads one document of plain data with YAML 1.1 scalar resolution (the
// common safe-loader rules). An empty stream loads as null. Aliases are
// allowed; their expansion is bounded by max_nodes. Throws YamlError with the
// parser's description of the problem.
Value load(std::string_view text, std::size_t max_nodes = 1'000'000);

// Resolves one plain (unquoted, untagged) scalar as a YAML 1.1 safe loader does.
Value resolve_plain(std::string_view text);

}  // namespace util::yaml
