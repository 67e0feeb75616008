#include "tools/_common.h"

#include <stdexcept>

#include "core/scrub.h"

namespace tools {

mcp::ToolResult answer(const Doc& doc) { return mcp::ToolResult{util::make_result(doc), doc, false}; }

mcp::ToolResult answer(Doc&& doc) {
  std::string text = util::make_result(doc);
  return mcp::ToolResult{std::move(text), std::move(doc), false};
}

namespace {

// What a failed call reports: the same message, minus any secret.
struct ScrubbedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

mcp::Tool scrubbed(mcp::Tool tool) {
  tool.handler = [inner = std::move(tool.handler)](const mcp::Args& args, mcp::CallContext& ctx) {
    if (ctx.progress_sink) {
      ctx.progress_sink = [sink = std::move(ctx.progress_sink)](double value, std::optional<double> total,
                                                                const std::string& message) {
        sink(value, total, core::scrub::text(message));
      };
    }
    mcp::ToolResult result;
    try {
      result = inner(args, ctx);
    } catch (const std::exception& e) {
      std::string message = e.what();
      if (!core::scrub::apply(message)) throw;  // keeps the error's own kind
      throw ScrubbedError(message);
    }
    const auto values = core::scrub::current();
    if (values->empty()) return result;
    if (result.made) {
      // A shared answer is never cleaned in place: this call gets its own.
      mcp::ToolResult own = result.made->result;
      result = std::move(own);
    }
    if (result.structured.is_object()) {
      // The text is re-made from the cleaned document: a secret the YAML
      // writer quoted or escaped would not be found in the text itself.
      if (values->apply(result.structured)) result.text = util::make_result(result.structured);
    } else {
      values->apply(result.text);
    }
    return result;
  };
  return tool;
}

}  // namespace tools
