#pragma once
// A pool of threads that grows when every thread is busy, up to a ceiling,
// and lets surplus threads go after they idle a while. Tool calls and HTTP
// connections both block for long stretches (a backup, an open event stream),
// so a fixed small pool would let one slow job hold up quick ones.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp {

class WorkerPool {
 public:
  // `keep` threads stay once started; more are started on demand up to `max`,
  // beyond which jobs wait in the queue.
  WorkerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false once shutdown() has begun.
  bool submit(std::function<void()> job);

  // Runs every queued job, then waits for all threads to end. Idempotent.
  void shutdown();

  std::size_t threads() const;

 private:
  using Slot = std::list<std::thread>::iterator;
  void run(Slot self);

  const std::size_t keep_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> workers_;
  std::vector<std::thread> finished_;  // left after idling; joined later
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace mcp
