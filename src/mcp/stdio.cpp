#include "mcp/stdio.h"

#include "util/json_text.h"
#include "util/log.h"

namespace mcp {

namespace {
// A line longer than this is no message of ours; it is skipped (and answered
// with a parse error) instead of growing memory without bound.
constexpr std::size_t kMaxLine = 64u << 20;
// How long a stop waits for cancelled calls before giving up on them.
constexpr std::chrono::seconds kStopGrace{10};
// Answers queued for the writing thread beyond which the next one waits.
constexpr std::size_t kMaxPending = 4u << 20;
// Answers held by the reading thread beyond which they go out before the rest
// of the read is worked through.
constexpr std::size_t kMaxHeld = 32u << 10;

// The transport whose reading thread this is, while it works through a read.
thread_local const StdioTransport* t_reading = nullptr;
}  // namespace

void StdioTransport::write_line(const json& message) {
  if (t_reading != this) {
    write_line(std::string_view(to_text(message)));
    return;
  }
  util::json_compact_append(held_, message);  // written in place
  end_held_line();
}

void StdioTransport::write_line(std::string_view text) {
  if (t_reading == this) {
    held_ += text;
    end_held_line();
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line.push_back('\n');
  write_text(line);
}

void StdioTransport::end_held_line() {
  held_.push_back('\n');
  if (held_.size() >= kMaxHeld) release_held();
}

void StdioTransport::release_held() {
  if (held_.empty()) return;
  write_text(held_);
  held_.clear();
}

void StdioTransport::write_text(std::string_view text) {
  std::unique_lock lk(out_mu_);
  // A client that stops reading holds its answers up, not our memory.
  out_cv_.wait(lk, [&] { return out_pending_.size() < kMaxPending || out_broken_; });
  if (out_broken_) return;
  out_pending_ += text;
  if (out_writing_) return;  // the thread writing now takes it along
  // Nobody is writing: this thread does, and also takes whatever other
  // threads queue meanwhile, so a burst of answers goes out in few writes.
  out_writing_ = true;
  while (!out_pending_.empty()) {
    out_writing_buf_.clear();
    out_writing_buf_.swap(out_pending_);
    lk.unlock();
    const bool ok = write_raw(out_writing_buf_);
    lk.lock();
    out_cv_.notify_all();
    if (!ok) {
      out_broken_ = true;
      out_pending_.clear();
      util::log::warning("mcp", "standard output is closed; answers are dropped");
    }
  }
  out_writing_ = false;
  out_cv_.notify_all();
}

bool StdioTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(out_mu_);
  return out_cv_.wait_for(lk, timeout, [&] { return !out_writing_ && out_pending_.empty(); });
}

void StdioTransport::feed(std::string_view data) {
  // Whatever is answered on this thread while it works through the read goes
  // out together at the end: a burst of requests costs one write, not one
  // per answer.
  const auto scope = server_.begin_read();
  t_reading = this;
  try {
    feed_lines(data);
  } catch (...) {
    // The answers made so far are whole: they go out all the same.
    t_reading = nullptr;
    release_held();
    throw;
  }
  t_reading = nullptr;
  release_held();
}

void StdioTransport::feed_lines(std::string_view data) {
  if (!session_) session_ = server_.new_session("stdio");
  const Reply reply{[this](const json& m) { write_line(m); },
                    [this](std::optional<json> m) {
                      if (m) write_line(*m);
                    },
                    [this](std::string_view text) { write_line(text); }};
  for (;;) {
    const std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (!skipping_) line_.append(data);
      if (line_.size() > kMaxLine) {
        line_.clear();
        skipping_ = true;
      }
      return;
    }
    if (!skipping_) {
      line_.append(data.substr(0, nl));
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!line_.empty()) server_.handle_text(session_, line_, reply);
    } else {
      write_line(make_error(nullptr, rpc::kParseError, "Parse error: message too long"));
      skipping_ = false;
    }
    line_.clear();
    data.remove_prefix(nl + 1);
  }
}

void StdioTransport::end_of_input() {
  // A last line without its newline still counts.
  if (!skipping_ && !line_.empty()) feed("\n");
}

void StdioTransport::finish() {
  // At end of input the client may still be reading, so running calls get to
  // finish and answer; a stop request cancels them instead.
  for (;;) {
    if (stopping_) {
      server_.cancel_all();
      if (!server_.wait_idle(kStopGrace))
        util::log::warning("mcp", "calls still running at exit: {}", server_.running());
      if (!flush(kStopGrace)) util::log::warning("mcp", "answers not yet read at exit are dropped");
      return;
    }
    // The last answers may still be on their way out through another thread.
    if (server_.wait_idle(std::chrono::milliseconds(100)) && flush(std::chrono::milliseconds(100))) return;
  }
}

}  // namespace mcp
