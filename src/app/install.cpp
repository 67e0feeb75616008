#include "app/install.h"

#include <cstdio>
#include <exception>
#include <string>

#include "core/bundle.h"
#include "core/installer.h"
#include "core/profiles.h"
#include "core/runtime.h"
#include "util/result.h"
#include "util/text.h"

namespace app {

int run_install(const config::Settings& settings, const InstallOptions& options) {
  // The skeleton is made before the profile is looked up, so even a run with
  // a mistyped profile leaves a usable stack root behind.
  const core::Runtime& rt = core::init(settings);

  const auto profile = core::profiles::get(options.profile);
  if (!profile) {
    std::fprintf(stderr, "ERROR: unknown install profile '%s' (known: %s)\n", options.profile.c_str(),
                 util::quoted_list(core::profiles::names()).c_str());
    return 1;
  }

  core::bundle::Options run;
  // One line per finished step, so whoever watches a long install sees how
  // far it has got; standard output stays for the document alone.
  run.on_step = [](std::size_t n, std::size_t total, const util::Doc& entry) {
    const std::string line = "[" + std::to_string(n) + "/" + std::to_string(total) + "] " +
                             entry["component"].get<std::string>() + " " + entry["action"].get<std::string>() +
                             " \u2026 " + (entry["status"].is_string() ? entry["status"].get<std::string>() : "?") +
                             "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };

  util::Doc result;
  try {
    result = options.execute
                 ? core::installer::execute(rt, *profile, options.bundle, options.base_url, options.start, run)
                 : core::bundle::plan(rt, *profile, options.bundle, options.base_url, options.start, run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::string text = util::make_result(result) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace app
