#pragma once
// The program's command line: top level (serve) and the `install` sub-command.
#include <optional>
#include <string>

#include "config/settings.h"

namespace app {

// Parses argv and runs the chosen path. Exit statuses: 0 done, 1 settings or
// start-up failure, 2 command-line error.
int main(int argc, char** argv);

// Loads the settings, printing "ERROR: <message>" and returning nullopt on a
// settings error; sets the log threshold on success.
std::optional<config::Settings> load(const std::optional<std::string>& config_path, const config::Overrides& overrides);

}  // namespace app
