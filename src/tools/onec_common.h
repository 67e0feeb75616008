#pragma once
// Shared by the tool families that run the platform's programs.
#include <string>

#include "core/onec_cli.h"
#include "mcp/tool.h"

namespace tools {

// The call's cancellation, and progress every few seconds that reads
// "<what> running for <N>s".
core::onec::RunControl run_control(mcp::CallContext& ctx, const std::string& what);

}  // namespace tools
