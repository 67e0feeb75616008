#include "app/install.h"

#include <cstdio>

namespace app {

int run_install(const config::Settings&, const InstallOptions&) {
  std::fputs("install: provisioning from the command line is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace app
