#pragma once
#include <optional>
#include <string>

#include "config/settings.h"

namespace app {

struct InstallOptions {
  std::string profile;
  std::optional<std::string> bundle;
  std::optional<std::string> base_url;
  bool start = false;
  bool execute = false;
};

// The `install` sub-command: plans (or with execute, runs) an install profile
// and prints the result document on standard output. Returns the exit status.
int run_install(const config::Settings& settings, const InstallOptions& options);

}  // namespace app
