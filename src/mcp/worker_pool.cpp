#include "mcp/worker_pool.h"

#include <algorithm>

#include "util/log.h"

namespace mcp {

WorkerPool::WorkerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idle_exit,
                       std::chrono::microseconds grow_after)
    : keep_(keep < 1 ? 1 : keep), max_(max < keep_ ? keep_ : max), idle_exit_(idle_exit), grow_after_(grow_after) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::grow() {
  workers_.emplace_back();
  const Slot slot = std::prev(workers_.end());
  try {
    // The new thread needs mu_ before it looks at its slot, so the slot is
    // filled by then.
    *slot = std::thread([this, slot] { run(slot); });
    ++threads_;
    ++starting_;
    return true;
  } catch (const std::system_error& e) {
    workers_.erase(slot);
    util::log::warning("mcp", "cannot start a worker thread: {}", e.what());
    return false;
  }
}

bool WorkerPool::submit(std::function<void()> job) {
  std::vector<std::thread> to_join;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(Job{std::move(job), Clock::now()});
    const bool short_of_threads = idle_ < jobs_.size();
    if (short_of_threads && threads_ < max_ && (threads_ < keep_ || grow_after_.count() == 0)) {
      if (!grow() && threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    } else {
      // One sleeping thread per job that no woken thread will take yet: a
      // burst must not wake every sleeper for each job it brings.
      if (idle_ > woken_ && jobs_.size() > woken_) {
        ++woken_;
        wake = true;
      }
      if (short_of_threads && threads_ < max_) {
        if (!watcher_.joinable()) {
          try {
            watcher_ = std::thread([this] { watch(); });
          } catch (const std::system_error& e) {
            util::log::warning("mcp", "cannot start the pool's watcher: {}", e.what());
          }
        } else if (!watcher_timed_) {
          watch_cv_.notify_one();
        }
      }
    }
    to_join.swap(finished_);
  }
  // After the lock is let go, so that the woken thread does not wake only
  // to wait for it.
  if (wake) work_cv_.notify_one();
  for (auto& t : to_join) t.join();
  return true;
}

void WorkerPool::watch() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (jobs_.empty() || idle_ >= jobs_.size() || threads_ >= max_) {
      watch_cv_.wait(lk);
      continue;
    }
    // Workers that keep taking jobs are keeping up, however long the queue.
    const auto due = std::max(jobs_.front().queued, last_take_) + grow_after_;
    // A thread still starting will take the job: judge again once it has.
    if (Clock::now() >= due && starting_ == 0) {
      // The oldest job has waited long enough: every thread is held up by
      // something slow, so one more joins in.
      grow();
    }
    // After a start, give the new thread a moment to take a job before
    // judging again.
    watcher_timed_ = true;
    watch_cv_.wait_until(lk, std::max(due, Clock::now() + grow_after_ / 4));
    watcher_timed_ = false;
  }
}

void WorkerPool::run(Slot self) {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      // Every return counts as taking a signal, spurious ones too: counting
      // too few signals only wakes a thread more than needed, counting too
      // many would leave a job waiting while threads sleep.
      const bool timed_out = work_cv_.wait_for(lk, idle_exit_) == std::cv_status::timeout;
      --idle_;
      if (woken_ > 0) --woken_;
      if (timed_out && jobs_.empty() && !stopping_ && threads_ > keep_) {
        // Surplus thread after a burst: hand our handle over to be joined.
        --threads_;
        finished_.push_back(std::move(*self));
        workers_.erase(self);
        return;
      }
      continue;
    }
    auto job = std::move(jobs_.front().fn);
    jobs_.pop_front();
    if (grow_after_.count() > 0) last_take_ = Clock::now();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      util::log::error("mcp", "worker job failed: {}", e.what());
    } catch (...) {
      util::log::error("mcp", "worker job failed");
    }
    job = nullptr;  // release captures before taking the lock again
    lk.lock();
  }
  --threads_;
}

void WorkerPool::shutdown() {
  std::list<std::thread> workers;
  std::vector<std::thread> finished;
  std::thread watcher;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    watch_cv_.notify_all();
    watcher.swap(watcher_);
  }
  if (watcher.joinable()) watcher.join();
  {
    // Workers still drain the queue; none starts any more.
    std::lock_guard lk(mu_);
    workers.swap(workers_);
    finished.swap(finished_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  for (auto& t : finished) t.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

}  // namespace mcp
