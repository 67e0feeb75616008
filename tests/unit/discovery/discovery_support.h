#pragma once
// Simulated platform trees and environment overrides for the discovery tests.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/support.h"

namespace discovery_test {

namespace fs = std::filesystem;

// Creates `<root>/<version>/<sub>/<program>` for each program; sub is "" for
// the Linux shape (programs in the version directory) or "bin" for the
// Windows shape.
inline fs::path make_build(const fs::path& root, const std::string& version, const std::string& sub,
                           std::initializer_list<const char*> programs) {
  const fs::path dir = sub.empty() ? root / version : root / version / sub;
  fs::create_directories(dir);
  for (const char* p : programs) testing_support::write_text(dir / p, "#!/bin/sh\n");
  return dir;
}

using testing_support::ScopedEnv;

inline fs::path fixture(const std::string& name) {
  return testing_support::source_dir() / "tests" / "fixtures" / "discovery" / name;
}

}  // namespace discovery_test
