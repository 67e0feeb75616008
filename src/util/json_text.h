#pragma once
// Compact one-line JSON with ", " and ": " separators and non-ASCII text
// written as itself: the shape of our audit records.
#include <nlohmann/json.hpp>
#include <string>

namespace util {

std::string json_line(const nlohmann::ordered_json& value);

}  // namespace util
