#pragma once
// How run_shell reads a command line before deciding whether it may run.
// Kept apart from the handler so both shell dialects can be checked on any
// host.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::shell {

// The program name reported for a command line: its first token (blanks
// separate tokens; a token opening with a quote runs to the matching quote;
// an unclosed opening quote falls back to plain blank splitting), outer
// double quotes removed, last path component (`\` too on Windows),
// lower-cased, one trailing `.exe` removed. Empty for a blank line.
std::string _program(std::string_view command, bool windows);

// Every program the line would start, in order, as the allowlist sees it:
// each simple command between `;`, `&&`, `||`, `|`, `&` and line breaks
// contributes its program (and, when the shell would actually run a
// different word, that word's name too). Constructs that run commands the
// gate cannot name (command and process substitution, subshells, here-
// documents, complex parameter expansions) appear as their opening text,
// such as "$(", and are never allowlisted. A blank line yields one empty name.
struct Item {
  std::string name;
  bool construct = false;
};
std::vector<Item> _commands(std::string_view command, bool windows);

// The first item that the non-empty allowlist does not hold, or nothing
// when every program of the line is allowlisted.
std::optional<std::string> _first_refused(std::string_view command, const std::vector<std::string>& allowlist,
                                          bool windows);

}  // namespace tools::shell
