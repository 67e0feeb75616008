#include "mcp/worker_pool.h"

#include "util/log.h"

namespace mcp {

WorkerPool::WorkerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idle_exit)
    : keep_(keep), max_(max < 1 ? 1 : max), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> job) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < max_) {
      workers_.emplace_back();
      const Slot slot = std::prev(workers_.end());
      try {
        // The new thread needs mu_ before it looks at its slot, so the slot
        // is filled by then.
        *slot = std::thread([this, slot] { run(slot); });
        ++threads_;
      } catch (const std::system_error& e) {
        workers_.erase(slot);
        util::log::warning("mcp", "cannot start a worker thread: {}", e.what());
        if (threads_ == 0) {
          jobs_.pop_back();
          return false;
        }
      }
    } else {
      work_cv_.notify_one();
    }
    to_join.swap(finished_);
  }
  for (auto& t : to_join) t.join();
  return true;
}

void WorkerPool::run(Slot self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = work_cv_.wait_for(lk, idle_exit_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_ > keep_) {
        // Surplus thread after a burst: hand our handle over to be joined.
        --threads_;
        finished_.push_back(std::move(*self));
        workers_.erase(self);
        return;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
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
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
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
