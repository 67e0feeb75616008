#pragma once
// One line per event on standard error:
//   2026-12-16 08:01:02,345 INFO mcp-quorvel.server: message
// Standard output is never touched (it carries the stdio transport and the
// install document).
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace util::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Sets the threshold from a level name; unknown names leave INFO.
void set_level(std::string_view name);
void set_level(Level level);
Level level();
bool enabled(Level level);

// A filter every message passes through before it is written (the runtime
// installs one that hides secret values); null for none.
using Filter = void (*)(std::string& message);
void set_filter(Filter filter);

// Writes one whole line (a single write, so threads never interleave).
void write(Level level, std::string_view unit, std::string_view message);

// The formatted line without writing it (for tests).
std::string format_line(Level level, std::string_view unit, std::string_view message);

template <typename... A>
void debug(std::string_view unit, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, unit, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void info(std::string_view unit, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, unit, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void warning(std::string_view unit, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warning)) write(Level::Warning, unit, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void error(std::string_view unit, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, unit, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace util::log
