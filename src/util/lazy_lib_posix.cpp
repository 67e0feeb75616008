/*
 * Opens the library on the first symbol request, trying each name in order under std::call_once so
 * concurrent first callers load it once; the first failure's dlerror text is kept and named by
 * every later request.
 */
#include <dlfcn.h>

#include <stdexcept>

#include "util/lazy_lib.h"

namespace util {

void LazyLib::open() {
  for (const auto& name : names_) {
    // Local: the library's names must not leak into later lookups of others.
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return;
    if (error_.empty()) {
      const char* why = dlerror();
      error_ = why != nullptr ? why : name + ": cannot be loaded";
    }
  }
}

void* LazyLib::symbol(const char* symbol) {
  std::call_once(once_, [this] { open(); });
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + names_.front() + ": " + error_);
  // Clears stale dlerror state before the lookup.
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) throw std::runtime_error(names_.front() + " has no " + symbol);
  return address;
}

}  // namespace util
