#pragma once
// A shared library opened the first time something needs it. Downloads,
// archives and the desktop keyring pull in dozens of libraries between them;
// most runs of the server use none of them, and loading them all at start
// would cost more than everything else the server does before its first
// answer.
// Windows links these libraries directly; so does a build configured with
// QUORVEL_LAZY_LIBS=OFF.
#if !defined(_WIN32) && !defined(QUORVEL_EAGER_LIBS)
#define QUORVEL_LAZY_LIBS 1
#else
#define QUORVEL_LAZY_LIBS 0
#endif

#include <mutex>
#include <string>
#include <vector>

namespace util {

class LazyLib {
 public:
  // `names`: file names to try in order (the versioned name first).
  explicit LazyLib(std::vector<std::string> names) : names_(std::move(names)) {}
  LazyLib(const LazyLib&) = delete;
  LazyLib& operator=(const LazyLib&) = delete;

  // The address of `symbol`, searched in the library and the libraries it
  // depends on. Throws std::runtime_error naming the library when it cannot
  // be loaded or lacks the symbol.
  void* symbol(const char* symbol);

 private:
  void open();
  const std::vector<std::string> names_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace util
