/*
 * POSIX versions of the connection's system calls: poll() to wait, recv() and sendmsg() to move
 * bytes, and socket options for the blocking time-outs. wait_for(), receive() and send_two() retry
 * when a signal interrupts them (EINTR), so a caller sees only a result, a time-out or a real
 * error.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mcp/http_connection.h"

namespace mcp::net {

namespace {

// Returns what poll() returns: 1 when the event, or a hang-up or error on the socket, is ready; 0
// when the time ran out; -1 on an error.
int wait_for(socket_t sock, short events, Ms timeout) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Splits milliseconds into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
timeval as_timeval(Ms t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// With these set, a blocking recv() or sendmsg() that waits longer fails with -1, which receive()
// and send_two() pass on as an error.
void set_timeouts(socket_t sock, Ms read, Ms write) {
  // Zero would mean no time-out at all.
  const timeval r = as_timeval(std::max(read, Ms(1))), w = as_timeval(std::max(write, Ms(1)));
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

int wait_readable(socket_t sock, Ms timeout) { return wait_for(sock, POLLIN, timeout); }

int wait_writable(socket_t sock, Ms timeout) { return wait_for(sock, POLLOUT, timeout); }

long receive(socket_t sock, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(sock, buf, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Empty views are left out of the vector. The count returned may cover only part of `a` and `b`,
// and Connection::send() calls again with what is left.
long send_two(socket_t sock, std::string_view a, std::string_view b) {
  iovec parts[2];
  int count = 0;
  for (std::string_view s : {a, b})
    if (!s.empty()) parts[count++] = iovec{const_cast<char*>(s.data()), s.size()};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(count);
  for (;;) {
    // A client that went away is an error here, never a SIGPIPE.
    const ssize_t n = ::sendmsg(sock, &m, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A recv() blocked on another thread returns 0, as at end of stream. This is how
// Listener::stop_reading() ends connections waiting out their keep-alive time.
void stop_reading(socket_t sock) { ::shutdown(sock, SHUT_RD); }

void close(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace mcp::net
