#pragma once

// The HTTP server's connections: each client connection is served by its own
// thread, reading requests from a buffer and gathering each response into one
// send. The HTTP library parses the requests, routes them and writes the
// responses; this is the socket underneath.

#include <httplib.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace mcp {

namespace net {

// The system calls a connection makes, one source file per platform
// (address() is common to both).
using Ms = std::chrono::milliseconds;

// Blocking reads and sends give up after these times.
void set_timeouts(socket_t sock, Ms read, Ms write);
// 1 when the socket has bytes to read or its peer has gone, 0 when the time
// ran out first, -1 on an error.
int wait_readable(socket_t sock, Ms timeout);
int wait_writable(socket_t sock, Ms timeout);
// As recv(): bytes read, 0 at the end, -1 on an error or a time-out.
long receive(socket_t sock, char* buf, std::size_t size);
// Sends from `a`, then `b`, in one call where the platform can: the bytes
// sent, or -1.
long send_two(socket_t sock, std::string_view a, std::string_view b);
// Ends every read of the socket, waiting or to come, as if the peer had
// closed; sending still works.
void stop_reading(socket_t sock);
void close(socket_t sock);
// The numeric address and port of the peer (`local` false) or of this end.
std::pair<std::string, int> address(socket_t sock, bool local);

}  // namespace net

class Connection final : public httplib::Stream {
 public:
  struct Times {
    net::Ms read, write, keep_alive;
  };

  Connection(socket_t sock, Times times) : sock_(sock), times_(times) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Waits, up to the keep-alive time, for the next request to begin.
  bool next_request();
  // The response is complete: sends what is gathered. False when the client
  // cannot be written to.
  bool end_response();
  // The response being written on this thread's connection is a stream: what
  // is gathered goes out now and every later write of it at once.
  static void streaming();

 private:
  friend class Listener;
  bool send(std::string_view more);
  bool fill();

  socket_t sock_;
  Times times_;
  std::array<char, 8192> in_{};
  std::size_t in_at_ = 0, in_end_ = 0;
  std::string out_;
  bool through_ = false;
  mutable std::optional<std::pair<std::string, int>> remote_, local_;
};

// The HTTP library's server with our connections under it. stop_reading()
// ends the connections waiting for a request at once, so that a stop does not
// wait out their keep-alive time.
class Listener : public httplib::Server {
 public:
  void stop_reading();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::mutex mu_;
  bool stopping_ = false;
  std::unordered_set<socket_t> open_;
};

}  // namespace mcp
