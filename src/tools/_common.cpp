#include "tools/_common.h"

namespace tools {

mcp::ToolResult answer(const Doc& doc) { return mcp::ToolResult{util::make_result(doc), doc, false}; }

}  // namespace tools
