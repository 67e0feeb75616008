/*
 * Winsock versions of the same calls: WSAPoll() to wait, recv() and WSASend() to move bytes, and
 * socket options in milliseconds for the time-outs.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "mcp/http_connection.h"

namespace mcp::net {

namespace {

int wait_for(socket_t sock, short events, Ms timeout) {
  WSAPOLLFD p{sock, events, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
}

}  // namespace

// Winsock takes these options as a DWORD count of milliseconds rather than a timeval, so 2500 ms
// is passed as 2500.
void set_timeouts(socket_t sock, Ms read, Ms write) {
  // Zero would mean no time-out at all.
  const DWORD r = static_cast<DWORD>(std::max(read, Ms(1)).count()), w = static_cast<DWORD>(std::max(write, Ms(1)).count());
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w);
}

int wait_readable(socket_t sock, Ms timeout) { return wait_for(sock, POLLRDNORM, timeout); }

int wait_writable(socket_t sock, Ms timeout) { return wait_for(sock, POLLWRNORM, timeout); }

// recv() takes an int length, so one call reads at most 2^30 bytes; a larger buffer just gets a
// short read.
long receive(socket_t sock, char* buf, std::size_t size) {
  return ::recv(sock, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
}

// Each part is capped at 2^30 bytes to fit a ULONG. A longer view is therefore sent over several
// calls by the loop in Connection::send(). Any failure, the send time-out included, comes back as
// -1.
long send_two(socket_t sock, std::string_view a, std::string_view b) {
  WSABUF parts[2];
  DWORD count = 0;
  for (std::string_view s : {a, b})
    if (!s.empty())
      parts[count++] = WSABUF{static_cast<ULONG>(std::min<std::size_t>(s.size(), 1 << 30)), const_cast<char*>(s.data())};
  DWORD sent = 0;
  if (::WSASend(sock, parts, count, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}

// SD_RECEIVE is Winsock's counterpart of SHUT_RD.
void stop_reading(socket_t sock) { ::shutdown(sock, SD_RECEIVE); }

void close(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}

}  // namespace mcp::net
