/*
 * Windows side of ShutdownSignals: a console control handler does the watcher's work, and reaches
 * the shared State through a global because the handler gets no context argument.
 */
#include <windows.h>

#include <mutex>

#include "mcp/signals.h"

namespace mcp {

struct ShutdownSignals::State {
  std::mutex mu;
  std::function<void()> action;
  bool fired = false;
};

namespace {
// The console control handler has no context argument.
std::shared_ptr<ShutdownSignals::State> g_state;

// Takes Ctrl+C, Ctrl+Break and console close, and returns FALSE for any other event so the next
// handler sees it. Only the first event runs the action; later ones are still consumed with TRUE.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  auto s = g_state;
  if (!s) return FALSE;
  std::lock_guard lk(s->mu);
  if (!s->fired) {
    s->fired = true;
    if (s->action) s->action();
  }
  return TRUE;
}
}  // namespace

ShutdownSignals::ShutdownSignals() : state_(std::make_shared<State>()) {
  g_state = state_;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

ShutdownSignals::~ShutdownSignals() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_state.reset();
}

void ShutdownSignals::on_signal(std::function<void()> action) {
  std::lock_guard lk(state_->mu);
  state_->action = std::move(action);
  if (state_->fired && state_->action) state_->action();
}

}  // namespace mcp
