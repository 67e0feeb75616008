/*
 * Runs a named product tool in-process. Arguments are first validated against the tool's
 * parameters; a refusal is recorded and the handler never runs. Otherwise the handler's text
 * result is parsed back as YAML. An unknown name throws invalid_argument.
 */
#include "support/tools.h"

#include <stdexcept>

#include "tools/catalogue.h"

namespace testing_support {

ToolCall call_tool(const std::string& name, const mcp::json& arguments, mcp::CallContext* context) {
  static const std::vector<mcp::Tool> tools = tools::all_tools();
  for (const auto& t : tools) {
    if (t.name != name) continue;
    ToolCall call;
    auto v = mcp::validate_arguments(t, arguments);
    if (!v.args) {
      call.refused = true;
      call.refusal = v.error;
      return call;
    }
    mcp::CallContext own;
    call.result = t.handler(*v.args, context ? *context : own);
    if (call.result.made) call.result = mcp::ToolResult(call.result.made->result);
    call.doc = util::yaml::load(call.result.text);
    return call;
  }
  throw std::invalid_argument("no tool named " + name);
}

}  // namespace testing_support
