/*
 * Windows half of the stdio transport. Answers go out through a duplicated output handle, while
 * the standard output handle and the C runtime's descriptor 1 are pointed at standard error.
 * stop() interrupts run()'s blocking ReadFile through the reading thread's handle.
 */
#include <io.h>
#include <windows.h>

#include "mcp/stdio.h"
#include "util/log.h"

namespace mcp {

// Descriptors 0 and 1 are taken as the process's standard handles.
StdioTransport::StdioTransport(Server& server, int, int) : server_(server) {
  in_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE));
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE dup = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    out_ = reinterpret_cast<std::intptr_t>(dup);
    // Stray output (ours, a library's, a child's) goes to standard error.
    ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
    ::_dup2(2, 1);
  } else {
    // If the handle cannot be duplicated, answers go to the original handle and nothing is
    // redirected.
    out_ = reinterpret_cast<std::intptr_t>(out);
  }
}

StdioTransport::~StdioTransport() {
  if (wake_[0] != -1) ::CloseHandle(reinterpret_cast<HANDLE>(wake_[0]));
}

void StdioTransport::stop() {
  stopping_ = true;
  // The reading thread's handle, published by run(): cancel its blocking read.
  if (wake_[0] != -1) ::CancelSynchronousIo(reinterpret_cast<HANDLE>(wake_[0]));
}

bool StdioTransport::write_raw(std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(out_);
  while (!data.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

int StdioTransport::run() {
  HANDLE self = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  // Here wake_[0] holds this thread's handle, not a pipe end, and the destructor closes it.
  wake_[0] = reinterpret_cast<std::intptr_t>(self);
  HANDLE in = reinterpret_cast<HANDLE>(in_);
  char chunk[65536];
  while (!stopping_) {
    DWORD got = 0;
    // A cancelled read fails as well, so stopping_ is what tells a stop apart from end of input.
    // Only at end of input is a last unterminated line fed.
    if (!::ReadFile(in, chunk, sizeof chunk, &got, nullptr) || got == 0) {
      if (!stopping_) end_of_input();
      break;
    }
    feed(std::string_view(chunk, got));
  }
  finish();
  return 0;
}

}  // namespace mcp
