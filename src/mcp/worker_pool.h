#pragma once
// A pool of threads that grows when every thread is busy, up to a ceiling,
// and lets surplus threads go after they idle a while. Tool calls and HTTP
// connections both block for long stretches (a backup, an open event stream),
// so a fixed small pool would let one slow job hold up quick ones.
//
// How eagerly it grows is the caller's choice. A connection holds its thread
// for its whole life, so the HTTP side wants a thread per waiting connection
// at once. Tool calls are mostly quick: starting a thread for every queued
// call under a burst costs more than the calls themselves, so the pool waits
// until the oldest queued job has waited `grow_after` and no worker has taken
// a job for as long: every thread is then held by something slow, and a quick
// call is held up for no longer than that.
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
  using Clock = std::chrono::steady_clock;

  // `keep` threads stay once started; more are started on demand up to `max`,
  // beyond which jobs wait in the queue. With `grow_after` zero a thread is
  // added as soon as a job finds no idle one; otherwise only once the oldest
  // queued job has waited that long.
  WorkerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idle_exit = std::chrono::seconds(30),
             std::chrono::microseconds grow_after = std::chrono::microseconds(0));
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
  struct Job {
    std::function<void()> fn;
    Clock::time_point queued;
  };
  void run(Slot self);
  void watch();
  // With mu_ held: starts one more worker; false when none could start.
  bool grow();

  const std::size_t keep_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_exit_;
  const std::chrono::microseconds grow_after_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable watch_cv_;
  std::deque<Job> jobs_;
  std::list<std::thread> workers_;
  std::vector<std::thread> finished_;  // left after idling; joined later
  std::thread watcher_;                // only with grow_after > 0
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t woken_ = 0;     // idle threads signalled that have not woken yet
  std::size_t starting_ = 0;  // started but not yet looking for work
  Clock::time_point last_take_{};  // when a worker last took a job
  bool watcher_timed_ = false;  // the watcher will look again on its own
  bool stopping_ = false;
};

}  // namespace mcp
