// The platform-neutral half of the process helpers: display text, the run
// result mapping and bounded output keeping. Starting and waiting live in
// proc_posix.cpp / proc_win.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/proc.h"
#include "util/log.h"
#include "util/text.h"

namespace core::proc {

namespace {

// Each of the six is a single ASCII byte, so it can never be part of a multibyte UTF-8 sequence
// and a byte-by-byte scan from the end is sound.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Enough bytes for `keep` characters of up to four bytes each, plus room for
// a sequence cut in half at the front of the window.
std::size_t byte_limit(std::size_t keep_chars) { return keep_chars * 4 + 8; }

// Drops bytes from the front only, so it may split a UTF-8 sequence; the slack in byte_limit
// absorbs that half sequence.
void keep_last(std::string& s, std::size_t limit) {
  if (s.size() > limit) s.erase(0, s.size() - limit);
}

// The last `keep` code points of valid UTF-8 text.
std::string last_chars(const std::string& s, std::size_t keep) {
  // Counts every byte that is not a continuation byte (10xxxxxx) as one code point, walking back
  // from the end; for "aé" (61 C3 A9) and keep 1, A9 is skipped, C3 counts, and "é" is returned.
  std::size_t count = 0;
  std::size_t i = s.size();
  // When the text holds fewer than `keep` code points, the loop reaches 0 and the whole string
  // comes back.
  while (i > 0 && count < keep) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

std::string seconds_text(double seconds) {
  // A whole number prints without a fraction (900.0 gives "900"), anything else as fmt formats a
  // double (0.5 gives "0.5").
  if (std::floor(seconds) == seconds) return fmt::format("{}", static_cast<long long>(seconds));
  return fmt::format("{}", seconds);
}

}  // namespace

// An empty argv gives an empty string.
std::string display(const Argv& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    if (argv[i].find(' ') != std::string::npos)
      out += '"' + argv[i] + '"';
    else
      out += argv[i];
  }
  return out;
}

TailBuffer::TailBuffer(std::size_t keep_chars) : limit_(byte_limit(keep_chars)) {}

void TailBuffer::append(std::string_view bytes) {
  // Only this chunk's trailing blanks are split off; blanks inside it stay in the body.
  std::size_t last = bytes.size();
  while (last > 0 && is_blank(bytes[last - 1])) --last;
  if (last == 0) {
    // Blanks only: they matter only if something non-blank follows, and then
    // only the last window of them can reach the tail.
    blanks_.append(bytes);
    keep_last(blanks_, limit_);
    return;
  }
  // Held blanks are now followed by a non-blank byte, so they join the body before the new bytes,
  // keeping the original order.
  body_ += blanks_;
  body_.append(bytes.substr(0, last));
  keep_last(body_, limit_);
  // Earlier blanks have moved into the body, so this replaces rather than appends.
  blanks_.assign(bytes.substr(last));
  keep_last(blanks_, limit_);
}

std::string TailBuffer::bytes() const { return body_ + blanks_; }

std::string combine_output(const std::string& out, const std::string& err, std::size_t keep,
                           bool universal_newlines) {
  std::string o = util::to_valid_utf8(out);
  std::string e = util::to_valid_utf8(err);
  if (universal_newlines) {
    o = util::lf_newlines(o);
    e = util::lf_newlines(e);
  }
  // Trimming comes before the cut, so `keep` counts only characters that survive the trim; blanks
  // between stdout and stderr are kept.
  return last_chars(util::trim(o + e), keep);
}

double bounded_seconds(double seconds) {
  // The negated test also sends NaN to 0, along with zero and negatives.
  if (!(seconds > 0)) return 0;
  return std::min(seconds, 1e9);
}

void finish_output(Execution& result, const std::string& out, const std::string& err, const ExecOptions& options) {
  result.output = combine_output(out, err, options.keep, options.universal_newlines);
  if (options.separate_streams) {
    result.out = combine_output(out, "", options.keep, options.universal_newlines);
    result.err = combine_output("", err, options.keep, options.universal_newlines);
  }
}

void log_run(const Argv& argv, const ExecOptions& options) {
  const std::string shown = options.shown ? *options.shown : display(argv);
  if (options.cwd)
    util::log::info("proc", "run: {} (cwd={})", shown, options.cwd->string());
  else
    util::log::info("proc", "run: {}", shown);
}

util::Doc run(const Argv& argv, const std::optional<std::filesystem::path>& cwd, double timeout, bool execute_it,
              const std::optional<Env>& env, const util::Cancel* cancel) {
  const std::string command = display(argv);
  util::Doc doc = util::Doc::object();
  // A dry run starts nothing and reports no success key.
  if (!execute_it) {
    doc["executed"] = false;
    doc["command"] = command;
    doc["cwd"] = cwd ? util::Doc(cwd->string()) : util::Doc(nullptr);
    return doc;
  }
  ExecOptions options;
  options.cwd = cwd;
  options.env = env;
  options.timeout = timeout;
  options.cancel = cancel;
  options.keep = 4000;
  const Execution r = execute(argv, options);
  doc["executed"] = true;
  doc["command"] = command;
  switch (r.kind) {
    case Execution::Kind::NotFound:
      doc["success"] = false;
      doc["error"] = r.error;
      break;
    case Execution::Kind::TimedOut:
      doc["success"] = false;
      // The message shows the timeout as requested, not its bounded value.
      doc["error"] = "timed out after " + seconds_text(timeout) + "s";
      break;
    case Execution::Kind::Cancelled:
      doc["success"] = false;
      doc["error"] = "cancelled";
      break;
    case Execution::Kind::Exited:
      doc["returncode"] = r.returncode;
      // Any nonzero code, negative ones included, counts as failure.
      doc["success"] = r.returncode == 0;
      doc["output"] = r.output;
      break;
  }
  return doc;
}

}  // namespace core::proc
