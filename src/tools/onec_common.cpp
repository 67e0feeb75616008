/*
 * Builds a RunControl that ties a platform run to its tool call: it shares the call's cancel flag
 * and turns elapsed seconds into labelled progress messages.
 */
#include "tools/onec_common.h"

namespace tools {

core::onec::RunControl run_control(mcp::CallContext& ctx, const std::string& what) {
  core::onec::RunControl c;
  c.cancel = &ctx.cancel;
  c.progress = [&ctx, what](double elapsed) {
    ctx.progress(elapsed, std::nullopt, what + " running for " + std::to_string(static_cast<long>(elapsed)) + "s");
  };
  return c;
}

}  // namespace tools
