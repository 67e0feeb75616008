/*
 * POSIX half of the stdio transport. The constructor keeps a private copy of the output descriptor
 * and points descriptor 1 at standard error. run() polls input together with a pipe that stop()
 * writes to, and hands each chunk it reads to the shared line splitter.
 */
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

StdioTransport::StdioTransport(Server& server, int in_fd, int out_fd) : server_(server), in_(in_fd) {
  // A reader that went away must show up as a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // The copy lands at 3 or above and is closed on exec, so it is never a standard descriptor and
  // children do not inherit it. If the copy fails, answers stay on out_fd and nothing is
  // redirected.
  const int saved = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) {
    out_ = out_fd;
  } else {
    out_ = saved;
    if (out_fd == 1) ::dup2(2, 1);
  }
  int p[2];
  if (::pipe(p) == 0) {
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
    wake_[0] = p[0];
    wake_[1] = p[1];
  }
}

StdioTransport::~StdioTransport() {
  for (auto fd : wake_)
    if (fd >= 0) ::close(static_cast<int>(fd));
  // Only the saved copy is closed; a descriptor from 0 to 2 is left to the process.
  if (out_ > 2) ::close(static_cast<int>(out_));
}

void StdioTransport::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(static_cast<int>(wake_[1]), &c, 1);
  }
}

bool StdioTransport::write_raw(std::string_view data) { return util::fs::write_all_fd(static_cast<int>(out_), data); }

int StdioTransport::run() {
  const int in = static_cast<int>(in_);
  const int wake = static_cast<int>(wake_[0]);
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    // Checked before revents, so a stop wins over input that is ready at the same moment.
    if (stopping_) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      util::log::error("mcp", "waiting for standard input failed: {}", std::strerror(errno));
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(in, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      util::log::error("mcp", "reading standard input failed: {}", std::strerror(errno));
      break;
    }
    // A read of zero bytes is end of input; a last line without a newline is still answered.
    if (got == 0) {
      end_of_input();
      break;
    }
    feed(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
  finish();
  return 0;
}

}  // namespace mcp
