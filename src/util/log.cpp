/*
 * Process-wide log threshold and message filter, kept in atomics so set_level and set_filter may
 * run while other threads log. write passes the message through the filter on a copy, format_line
 * adds a local timestamp with milliseconds, the level name and the unit, and the whole line goes
 * to standard error in one write_all_fd call.
 */
#include "util/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "util/fs.h"

namespace util::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<Filter> g_filter{nullptr};

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  // Reached only for values outside the enum.
  return "INFO";
}
}  // namespace

void set_level(Level l) { g_level.store(static_cast<int>(l)); }

// Names must match exactly in upper case; e.g. "debug" falls back to INFO.
void set_level(std::string_view name) {
  if (name == "DEBUG") set_level(Level::Debug);
  else if (name == "INFO") set_level(Level::Info);
  else if (name == "WARNING") set_level(Level::Warning);
  else if (name == "ERROR") set_level(Level::Error);
  else if (name == "CRITICAL") set_level(Level::Critical);
  else set_level(Level::Info);
}

Level level() { return static_cast<Level>(g_level.load()); }
// Levels compare numerically, so a Warning threshold (30) passes Warning, Error and Critical.
bool enabled(Level l) { return static_cast<int>(l) >= g_level.load(); }

std::string format_line(Level l, std::string_view unit, std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // Milliseconds within the current second, e.g. 1234567 ms since the epoch gives 567, printed as
  // ,567.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  util::fs::local_time(t, tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d} {} mcp-quorvel.{}: {}\n", stamp, static_cast<int>(ms), level_name(l), unit, message);
}

void set_filter(Filter filter) { g_filter.store(filter); }

void write(Level l, std::string_view unit, std::string_view message) {
  std::string line;
  if (const Filter filter = g_filter.load()) {
    // The filter edits a copy, leaving the caller's message unchanged.
    std::string filtered(message);
    filter(filtered);
    line = format_line(l, unit, filtered);
  } else {
    line = format_line(l, unit, message);
  }
  util::fs::write_all_fd(2, line);
}

}  // namespace util::log
