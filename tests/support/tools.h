#pragma once
// Calling product tools in-process, the way the MCP layer does: arguments
// validated against the tool's parameters first, then the handler.
#include <string>

#include "mcp/tool.h"
#include "util/yaml.h"

namespace testing_support {

struct ToolCall {
  bool refused = false;  // arguments did not validate; the handler never ran
  std::string refusal;
  mcp::ToolResult result;
  util::yaml::Value doc;  // the YAML text parsed back
};

// Throws whatever the handler throws (the MCP layer turns that into a failed call).
ToolCall call_tool(const std::string& name, const mcp::json& arguments = mcp::json::object(),
                   mcp::CallContext* context = nullptr);

}  // namespace testing_support
