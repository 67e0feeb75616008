#pragma once
// Turns SIGINT and SIGTERM into a call on an ordinary thread, where it is
// safe to log and to shut servers down. Construct it before any other thread
// starts: the signals are blocked in the constructing thread and so in every
// thread started after it (child processes get their mask reset by the
// process helpers).
#include <functional>
#include <memory>

namespace mcp {

class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Sets what to do on the first signal; a signal that came earlier runs it
  // at once. The action must be quick and must not call on_signal. Passing
  // an empty action waits for a running one to end.
  void on_signal(std::function<void()> action);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mcp
