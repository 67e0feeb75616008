#pragma once
// The tool result document: `status` first, then `error` for failures, then
// the tool's own keys in the order given.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "util/yaml.h"

namespace util {

using Doc = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, Doc>>;

// One key and value of a braced list handed to ok() or error(). The value is
// moved out of the list rather than copied (the elements of a braced list are
// const otherwise), so handing over a large document costs nothing.
struct Field {
  Field(std::string k, Doc v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  mutable Doc value;
};

Doc ok(std::initializer_list<Field> fields = {});
Doc ok(Fields fields);
Doc error(const std::string& message, std::initializer_list<Field> fields = {});
Doc error(const std::string& message, Fields fields);

// Renders any document as block-style YAML (see util/yaml.h).
std::string make_result(const Doc& doc);

// True when the document reports success.
bool is_ok(const Doc& doc);

}  // namespace util
