#pragma once
// Value scrubbing: whatever leaves the server (tool answers, failed-call
// messages, audit records, log lines, logs we keep under the stack root) has
// the stored secret values replaced by "***". Masking by key catches the
// secrets we place ourselves; this catches the ones a child program or a file
// echoes back to us, wherever they land in the text.
//
// Values shorter than MIN_CHARS characters are not scrubbed: a one-letter
// password would otherwise mangle every answer while hiding next to nothing.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace core {
struct Runtime;
}

namespace core::scrub {

inline constexpr std::string_view MASK = "***";
inline constexpr std::size_t MIN_CHARS = 4;

// A fixed set of secret values. Every byte covered by an occurrence of any
// value is hidden, and each unbroken hidden run becomes one MASK, so values
// that overlap or nest leave no fragment of either behind.
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<std::string> secrets);

  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }

  // True when something was replaced.
  bool apply(std::string& text) const;
  // Every string in the document, object keys included.
  bool apply(nlohmann::ordered_json& doc) const;
  std::string applied(std::string_view text) const;

 private:
  std::vector<std::string> values_;  // distinct, longest first
  bool first_byte_[256] = {};
};

namespace detail {
// Tells whether any of a few files may have changed since it was last asked,
// without looking at the files each time (scrub_posix.cpp: the kernel's file
// change notices; scrub_win.cpp: always "maybe"). The first ask says yes. A
// false answer means nothing written before the ask touched the files or the
// directories that hold them (or would hold them, once created). Callers
// serialise the asks.
class ChangeWatch {
 public:
  explicit ChangeWatch(std::vector<std::filesystem::path> files);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  bool maybe_changed();
  // True when no notice has come since the last ask and the watches are in
  // place; takes nothing from the queue. Any thread may call it at any time,
  // also while another asks.
  bool quiet() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace detail

// Starts following the runtime's credential store and connector file (both
// re-read only when the file changed) and routes every log line through the
// scrubber. Called by core::init; a later call follows the newer runtime.
void watch(const Runtime& rt);
// Stops following anything (tests).
void unwatch();

// The current values: the secret fields of every stored credential profile,
// the connector token, and the store key when $MCP_QUORVEL_KEY holds it. Never throws; an unreadable store keeps the values
// read last.
std::shared_ptr<const Values> current();

// True when current() would answer without reading a file or waiting for
// another thread: the store and the connector file are as they were when
// their values were read last.
bool settled();

// While one lives on a thread, the change notices are read there once, at the
// first look, and later looks on that thread rely on it; a change noticed is
// still re-read before any answer. The thread that reads requests keeps one
// while it works through one read: a change made before the requests were
// read is always seen, and a read of many quick calls costs one look.
class OneLook {
 public:
  OneLook();
  ~OneLook();
  OneLook(const OneLook&) = delete;
  OneLook& operator=(const OneLook&) = delete;
};

// Shorthands over current().
bool apply(std::string& text);
bool apply(nlohmann::ordered_json& doc);
std::string text(std::string_view text);

// Rewrites a text file we keep (an operation log) with the secrets hidden,
// when it holds any. The text is taken as given: callers pass the decoded
// text they already read, so the file ends up UTF-8. True when rewritten.
bool rewrite_file(const std::filesystem::path& path, std::string decoded);

}  // namespace core::scrub
