/*
 * Loads the library on the first symbol request, trying each name in order under std::call_once;
 * the first failure is kept with its GetLastError code, and every later request throws
 * std::runtime_error naming it.
 */
#include <windows.h>

#include <stdexcept>

#include "util/lazy_lib.h"

namespace util {

void LazyLib::open() {
  for (const auto& name : names_) {
    handle_ = reinterpret_cast<void*>(LoadLibraryA(name.c_str()));
    if (handle_ != nullptr) return;
    if (error_.empty()) error_ = name + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
  }
}

void* LazyLib::symbol(const char* symbol) {
  std::call_once(once_, [this] { open(); });
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + names_.front() + ": " + error_);
  auto* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
  if (address == nullptr) throw std::runtime_error(names_.front() + " has no " + symbol);
  return address;
}

}  // namespace util
