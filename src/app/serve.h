#pragma once
#include "config/settings.h"

namespace app {

// Assembles the MCP server and serves on the configured transport until the
// transport ends or the process is interrupted. Returns the exit status.
int run_serve(const config::Settings& settings);

}  // namespace app
