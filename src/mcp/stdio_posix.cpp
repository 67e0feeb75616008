#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "mcp/stdio.h"
#include "util/fs.h"
#include "util/log.h"

namespace mcp {

namespace {
// A line longer than this is no message of ours; it is skipped (and answered
// with a parse error) instead of growing memory without bound.
constexpr std::size_t kMaxLine = 64u << 20;
// How long shutdown waits for cancelled calls before giving up on them.
constexpr std::chrono::seconds kStopGrace{10};
}  // namespace

StdioTransport::StdioTransport(Server& server, int in_fd, int out_fd) : server_(server), in_fd_(in_fd) {
  // A reader that went away must show up as a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  out_fd_ = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (out_fd_ < 0) {
    out_fd_ = out_fd;
  } else if (out_fd == 1) {
    ::dup2(2, 1);
  }
  if (::pipe(wake_) == 0) {
    ::fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
  }
}

StdioTransport::~StdioTransport() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (out_fd_ > 2) ::close(out_fd_);
}

void StdioTransport::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

void StdioTransport::write_line(const json& message) {
  std::string line = to_text(message);
  line.push_back('\n');
  std::lock_guard lk(out_mu_);
  if (out_broken_) return;
  if (!util::fs::write_all_fd(out_fd_, line)) {
    out_broken_ = true;
    util::log::warning("mcp", "standard output is closed; answers are dropped");
  }
}

int StdioTransport::run() {
  auto session = server_.new_session("stdio");
  Reply reply{[this](const json& m) { write_line(m); },
              [this](std::optional<json> m) {
                if (m) write_line(*m);
              }};
  std::string buf;
  bool skipping = false;  // inside an over-long line
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (stopping_) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      util::log::error("mcp", "waiting for standard input failed: {}", std::strerror(errno));
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(in_fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      util::log::error("mcp", "reading standard input failed: {}", std::strerror(errno));
      break;
    }
    if (got == 0) {
      // A last line without its newline still counts.
      if (!skipping && !buf.empty()) server_.handle_text(session, buf, reply);
      break;
    }
    std::size_t start = 0;
    const std::string_view data(chunk, static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t nl = data.find('\n', start);
      if (nl == std::string_view::npos) {
        if (!skipping) buf.append(data.substr(start));
        if (buf.size() > kMaxLine) {
          buf.clear();
          skipping = true;
        }
        break;
      }
      if (!skipping) {
        buf.append(data.substr(start, nl - start));
        if (!buf.empty() && buf.back() == '\r') buf.pop_back();
        if (!buf.empty()) server_.handle_text(session, buf, reply);
      } else {
        write_line(make_error(nullptr, rpc::kParseError, "Parse error: message too long"));
        skipping = false;
      }
      buf.clear();
      start = nl + 1;
    }
  }
  // At end of input the client may still be reading, so running calls get to
  // finish and answer; a stop request cancels them instead.
  for (;;) {
    if (stopping_) {
      server_.cancel_all();
      if (!server_.wait_idle(kStopGrace))
        util::log::warning("mcp", "calls still running at exit: {}", server_.running());
      break;
    }
    if (server_.wait_idle(std::chrono::milliseconds(100))) break;
  }
  return 0;
}

}  // namespace mcp
