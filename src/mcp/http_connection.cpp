#include "mcp/http_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mcp {

namespace {

// Writes are gathered up to this size and sent in one piece when the
// response is complete; a larger one (a big body) goes out at once, in one
// call with what was gathered before it (the head), and is never copied.
constexpr std::size_t kGather = 16 * 1024;

thread_local Connection* t_connection = nullptr;

net::Ms ms(time_t sec, time_t usec) {
  return std::chrono::duration_cast<net::Ms>(std::chrono::seconds(sec) + std::chrono::microseconds(usec));
}

}  // namespace

// The library's header brings each platform's socket declarations along.
std::pair<std::string, int> net::address(socket_t sock, bool local) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((local ? ::getsockname(sock, sa, &len) : ::getpeername(sock, sa, &len)) != 0) return {"", 0};
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", 0};
  return {host, std::atoi(port)};
}

bool Connection::is_readable() const {
  return in_at_ < in_end_ || net::wait_readable(sock_, times_.read) > 0;
}

bool Connection::is_writable() const { return net::wait_writable(sock_, times_.write) > 0; }

ssize_t Connection::read(char* ptr, std::size_t size) {
  if (in_at_ == in_end_) {
    // Nothing more will come before the client has what it is waiting for
    // (an interim "100 Continue", say).
    if (!out_.empty() && !send({})) return -1;
    // The socket's own time-out is the keep-alive time (see next_request());
    // within a request, the read time-out holds.
    if (net::wait_readable(sock_, times_.read) <= 0) return -1;
    if (size >= in_.size()) return net::receive(sock_, ptr, size);
    if (!fill()) return -1;
  }
  const std::size_t n = std::min(size, in_end_ - in_at_);
  std::memcpy(ptr, in_.data() + in_at_, n);
  in_at_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, std::size_t size) {
  if (!through_ && out_.size() + size <= kGather) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  return send({ptr, size}) ? static_cast<ssize_t>(size) : -1;
}

// Sends what is gathered and then `more`; everything or nothing is reported.
bool Connection::send(std::string_view more) {
  std::string_view first = out_;
  long n = 0;
  while ((!first.empty() || !more.empty()) && (n = net::send_two(sock_, first, more)) >= 0) {
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t from_first = std::min(sent, first.size());
    first.remove_prefix(from_first);
    more.remove_prefix(sent - from_first);
  }
  out_.clear();
  return n >= 0;
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (!remote_) remote_ = net::address(sock_, false);
  ip = remote_->first;
  port = remote_->second;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  if (!local_) local_ = net::address(sock_, true);
  ip = local_->first;
  port = local_->second;
}

// Reads what has come, or waits for it up to the socket's time-out.
bool Connection::fill() {
  const long n = net::receive(sock_, in_.data(), in_.size());
  if (n <= 0) return false;
  in_at_ = 0;
  in_end_ = static_cast<std::size_t>(n);
  return true;
}

// A blocking read with the keep-alive time as the socket's time-out: a
// request costs one system call to wait for and read.
bool Connection::next_request() { return in_at_ < in_end_ || fill(); }

bool Connection::end_response() {
  through_ = false;
  return out_.empty() || send({});
}

void Connection::streaming() {
  if (Connection* c = t_connection) {
    c->through_ = true;
    if (!c->out_.empty()) c->send({});
  }
}

void Listener::stop_reading() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  for (socket_t s : open_) net::stop_reading(s);
}

// Replaces the library's own loop over a connection's requests, which polls
// before every read and write and sends a response's head and body apart.
bool Listener::process_and_close_socket(socket_t sock) {
  bool ok = false;
  bool serve;
  {
    std::lock_guard lk(mu_);
    serve = !stopping_;
    if (serve) open_.insert(sock);
  }
  if (serve) {
    Connection conn(sock, {ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_),
                           std::chrono::seconds(keep_alive_timeout_sec_)});
    net::set_timeouts(sock, conn.times_.keep_alive, conn.times_.write);
    t_connection = &conn;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && conn.next_request();
         --left) {
      bool closed = false;
      ok = process_request(conn, left == 1, closed, nullptr);
      if (!conn.end_response() || !ok || closed) break;
    }
    t_connection = nullptr;
    std::lock_guard lk(mu_);
    open_.erase(sock);
  }
  net::close(sock);
  return ok;
}

}  // namespace mcp
