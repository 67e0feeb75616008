#pragma once
// Drives the protocol core without a transport: every answer and
// notification of a session lands in one inbox the test can wait on.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/server.h"

namespace mcp_test {

using mcp::json;

class Inbox {
 public:
  mcp::Reply reply() {
    return mcp::Reply{[this](const json& m) { put(m); }, [this](std::optional<json> m) {
                        std::lock_guard lk(mu_);
                        ++done_;
                        if (m) messages_.push_back(*m);
                        cv_.notify_all();
                      }};
  }
  void put(const json& m) {
    std::lock_guard lk(mu_);
    messages_.push_back(m);
    cv_.notify_all();
  }
  // The next message that has this id (a response), waiting up to `wait`.
  std::optional<json> response(const json& id, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::optional<json> found;
    cv_.wait_for(lk, wait, [&] {
      for (auto it = messages_.begin(); it != messages_.end(); ++it)
        if (it->is_object() && it->contains("id") && (*it)["id"] == id) {
          found = *it;
          messages_.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
  std::deque<json> all() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  int done_count() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> messages_;
  int done_ = 0;
};

// A one-shot gate a test tool can wait on.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline json request(const json& id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

inline json call(const json& id, const std::string& tool, json arguments = json::object()) {
  return request(id, "tools/call", json{{"name", tool}, {"arguments", std::move(arguments)}});
}

}  // namespace mcp_test
