#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "mcp/signals.h"

namespace mcp {

struct ShutdownSignals::State {
  std::mutex mu;
  std::function<void()> action;
  bool fired = false;
  bool finished = false;
  std::thread watcher;
};

namespace {
sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

ShutdownSignals::ShutdownSignals() : state_(std::make_shared<State>()) {
  const sigset_t set = shutdown_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  state_->watcher = std::thread([s = state_, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The action runs under the lock, so clearing it with on_signal({})
      // waits for a running one: the objects it touches can then go.
      std::lock_guard lk(s->mu);
      if (s->finished) return;
      if (s->fired) continue;  // a second Ctrl+C while shutting down
      s->fired = true;
      if (s->action) s->action();
    }
  });
}

ShutdownSignals::~ShutdownSignals() {
  {
    std::lock_guard lk(state_->mu);
    state_->finished = true;
  }
  // Wake the watcher with a signal it is waiting for; it sees `finished`.
  pthread_kill(state_->watcher.native_handle(), SIGTERM);
  state_->watcher.join();
}

void ShutdownSignals::on_signal(std::function<void()> action) {
  std::lock_guard lk(state_->mu);
  state_->action = std::move(action);
  if (state_->fired && state_->action) state_->action();
}

}  // namespace mcp
