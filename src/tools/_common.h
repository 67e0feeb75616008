#pragma once
// Shared by every tool family: turning a result document into a tool answer.
#include "mcp/tool.h"
#include "util/result.h"

namespace tools {

using util::Doc;
using util::error;
using util::Fields;
using util::ok;
using mcp::ParamType;

// The YAML text of the document as text content, the document itself as
// structured content.
mcp::ToolResult answer(const Doc& doc);
mcp::ToolResult answer(Doc&& doc);

// The tool with its handler wrapped so that nothing it returns, reports as
// progress or throws carries a stored secret value (see core/scrub.h).
mcp::Tool scrubbed(mcp::Tool tool);

}  // namespace tools
