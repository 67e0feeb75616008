#pragma once
// The tool result document: `status` first, then `error` for failures, then
// the tool's own keys in the order given.
#include <string>
#include <utility>
#include <vector>

#include "util/yaml.h"

namespace util {

using Doc = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, Doc>>;

Doc ok(Fields fields = {});
Doc error(const std::string& message, Fields fields = {});

// Renders any document as block-style YAML (see util/yaml.h).
std::string make_result(const Doc& doc);

// True when the document reports success.
bool is_ok(const Doc& doc);

}  // namespace util
