#pragma once
// The stdio transport: one JSON-RPC message per line on standard input, one
// per line on standard output, and nothing else ever on standard output.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/server.h"

namespace mcp {

class StdioTransport {
 public:
  // Takes over the process's standard output: from here on descriptor 1
  // points at standard error, so a stray print (ours, a library's or a child
  // process's) can never corrupt the protocol stream.
  StdioTransport(Server& server, int in_fd = 0, int out_fd = 1);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Serves until end of input (waiting for running calls to answer) or
  // stop() (cancelling them). Returns the exit status.
  int run();
  // Safe from any thread.
  void stop();

 private:
  // Shared by the platforms: splitting input into lines, answering, and the
  // wait for running calls at the end.
  void feed(std::string_view data);
  void feed_lines(std::string_view data);
  void end_of_input();
  void finish();
  // Sends one message. Called on the reading thread while it works through
  // what it read, the message is held and goes out with the others of the
  // same read, in one write; from any other thread it goes out now.
  void write_line(const json& message);
  void write_line(std::string_view text);  // a message already written
  void end_held_line();
  void write_text(std::string_view text);
  void release_held();
  // Waits until every answer handed to write_line is out; false on timeout.
  bool flush(std::chrono::milliseconds timeout);
  bool write_raw(std::string_view data);  // per platform

  Server& server_;
  std::shared_ptr<Session> session_;
  std::string line_;
  bool skipping_ = false;  // inside an over-long line
  std::string held_;       // answers of the read being worked through
  std::intptr_t in_ = -1;   // descriptor or handle
  std::intptr_t out_ = -1;  // descriptor or handle
  std::intptr_t wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  // Answers waiting for the thread that is writing; see write_line().
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::string out_pending_;
  std::string out_writing_buf_;
  bool out_writing_ = false;
  bool out_broken_ = false;
};

}  // namespace mcp
