/*
 * Handles tool parameters and results. It builds each tool's JSON input schema from the declared
 * parameters, and checks a call's arguments against those same parameters, coercing them into an
 * Args object. Args getters return fixed empty values for entries that are absent or null. A
 * ToolResult is written straight into the compact JSON text of a call result.
 */
#include "mcp/tool.h"

#include <cmath>

#include "util/json_text.h"

namespace mcp {

// The text becomes the single content item. structuredContent is added only when the structured
// value is an object and the result is not an error.
void append_result_text(std::string& out, const ToolResult& r) {
  out += R"({"content":[{"type":"text","text":)";
  util::json_compact_string_append(out, r.text);
  out += "}]";
  if (r.structured.is_object() && !r.is_error) {
    out += R"(,"structuredContent":)";
    util::json_compact_append(out, r.structured);
  }
  out += r.is_error ? R"(,"isError":true})" : R"(,"isError":false})";
}

// The result and its written text travel together, so the text is built once for each answer.
std::shared_ptr<const MadeAnswer> make_answer(ToolResult result) {
  auto made = std::make_shared<MadeAnswer>();
  made->result = std::move(result);
  append_result_text(made->written, made->result);
  return made;
}

Param required(std::string name, ParamType type, std::string description) {
  return Param{std::move(name), type, true, nullptr, std::move(description)};
}

Param optional(std::string name, ParamType type, json default_value, std::string description) {
  return Param{std::move(name), type, false, std::move(default_value), std::move(description)};
}

namespace {

json type_schema(ParamType t) {
  // Built once: a braced list is many times dearer than a copy.
  static const json kString{{"type", "string"}}, kInteger{{"type", "integer"}}, kBoolean{{"type", "boolean"}},
      kStringList{{"type", "array"}, {"items", {{"type", "string"}}}};
  switch (t) {
    case ParamType::String: return kString;
    case ParamType::Integer: return kInteger;
    case ParamType::Boolean: return kBoolean;
    case ParamType::StringList: return kStringList;
  }
  // Reached only by a value outside the enumerators, which is treated as a string.
  return kString;
}

const char* type_words(ParamType t) {
  switch (t) {
    case ParamType::String: return "a string";
    case ParamType::Integer: return "an integer";
    case ParamType::Boolean: return "a boolean";
    case ParamType::StringList: return "a list of strings";
  }
  return "a string";
}

// An optional parameter whose default is null may also be passed as null; the schema expresses
// this with anyOf.
bool accepts_null(const Param& p) { return !p.required && p.default_value.is_null(); }

// The value coerced to the parameter's type, or null when it does not fit.
std::optional<json> fit(const Param& p, const json& v) {
  switch (p.type) {
    case ParamType::String:
      if (v.is_string()) return v;
      break;
    case ParamType::Integer:
      if (v.is_number_integer() || v.is_number_unsigned()) return v;
      // A whole float is accepted as an integer: 3.0 becomes 3, while 3.5, infinity and any
      // magnitude of 9e15 or more are refused. The bound stays below 2^53, where a double still
      // holds every integer exactly.
      if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return json(static_cast<std::int64_t>(d));
      }
      break;
    case ParamType::Boolean:
      if (v.is_boolean()) return v;
      break;
    case ParamType::StringList:
      // A single element that is not a string rejects the whole list; an empty array fits.
      if (v.is_array()) {
        for (const auto& item : v)
          if (!item.is_string()) return std::nullopt;
        return v;
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

json input_schema(const Tool& tool) {
  // Ordered objects get their room first: growing one copies every value
  // already in it, for want of a move.
  json props = json::object();
  props.get_ref<json::object_t&>().reserve(tool.params.size());
  json required_names = json::array();
  for (const auto& p : tool.params) {
    json s = type_schema(p.type);
    if (accepts_null(p)) {
      static const json kNull{{"type", "null"}};
      json any_of = json::array();
      any_of.push_back(std::move(s));
      any_of.push_back(kNull);
      s = json::object();
      s["anyOf"] = std::move(any_of);
    }
    // Leaves room for the description and the default that may follow.
    s.get_ref<json::object_t&>().reserve(s.size() + 2);
    if (!p.description.empty()) s["description"] = p.description;
    if (p.required)
      required_names.push_back(p.name);
    else
      s["default"] = p.default_value;
    props[p.name] = std::move(s);
  }
  json schema = json::object();
  schema.get_ref<json::object_t&>().reserve(4);
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (!required_names.empty()) schema["required"] = std::move(required_names);
  schema["additionalProperties"] = false;
  return schema;
}

Validation validate_arguments(const Tool& tool, const json& arguments) {
  // Arguments given as null are read as an empty object.
  if (!arguments.is_null() && !arguments.is_object()) return {std::nullopt, "arguments must be an object"};
  static const json kNone = json::object();
  const json& given = arguments.is_null() ? kNone : arguments;
  // Unknown names are checked before any value. When a call has both an unknown key and a missing
  // required one, the unknown key is reported.
  for (const auto& [k, v] : given.items()) {
    bool known = false;
    for (const auto& p : tool.params) known = known || p.name == k;
    if (!known) return {std::nullopt, "unknown parameter '" + k + "'"};
  }
  json out = json::object();
  // The declared parameters are walked in order, so the first one that fails is reported. Example:
  // path is a required string and limit an optional integer defaulting to 10. Then {"path":"a"}
  // gives {"path":"a","limit":10}, {"limit":5.0} fails on the missing path, and
  // {"path":"a","limit":2.5} fails because limit must be an integer.
  for (const auto& p : tool.params) {
    const auto it = given.find(p.name);
    if (it == given.end()) {
      if (p.required) return {std::nullopt, "missing required parameter '" + p.name + "'"};
      out[p.name] = p.default_value;
      continue;
    }
    const json& v = *it;
    if (v.is_null()) {
      if (!accepts_null(p)) return {std::nullopt, "parameter '" + p.name + "' must be " + type_words(p.type) + ", not null"};
      out[p.name] = nullptr;
      continue;
    }
    auto fitted = fit(p, v);
    if (!fitted) return {std::nullopt, "parameter '" + p.name + "' must be " + type_words(p.type)};
    out[p.name] = *fitted;
  }
  return {Args(std::move(out)), ""};
}

// Absent and null read the same way, so each getter below returns its empty value ("", 0, false,
// an empty list or nullopt) in both cases.
bool Args::is_null(const std::string& name) const { return !values_.contains(name) || values_[name].is_null(); }

std::string Args::str(const std::string& name) const { return is_null(name) ? "" : values_[name].get<std::string>(); }

std::optional<std::string> Args::opt_str(const std::string& name) const {
  if (is_null(name)) return std::nullopt;
  return values_[name].get<std::string>();
}

std::int64_t Args::integer(const std::string& name) const { return is_null(name) ? 0 : values_[name].get<std::int64_t>(); }

std::optional<std::int64_t> Args::opt_integer(const std::string& name) const {
  if (is_null(name)) return std::nullopt;
  return values_[name].get<std::int64_t>();
}

bool Args::flag(const std::string& name) const { return !is_null(name) && values_[name].get<bool>(); }

std::vector<std::string> Args::list(const std::string& name) const {
  if (is_null(name)) return {};
  return values_[name].get<std::vector<std::string>>();
}

}  // namespace mcp
