#include "app/serve.h"

#include <cstdio>

#include "core/runtime.h"

namespace app {

int run_serve(const config::Settings& settings) {
  core::init(settings);
  std::fputs("serving is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace app
