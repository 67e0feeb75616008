#pragma once
// What a tool is to the MCP layer: a name, a description, ordered typed
// parameters, honest annotations and a synchronous handler. The layer derives
// the input schema from the parameters, validates arguments before the
// handler runs, and fills in defaults, so handlers read typed values only.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/cancel.h"

namespace mcp {

using json = nlohmann::ordered_json;

enum class ParamType { String, Integer, Boolean, StringList };

struct Param {
  std::string name;
  ParamType type = ParamType::String;
  bool required = true;
  // For optional parameters: the default offered in the schema and used when
  // the caller leaves the parameter out. A null default means the parameter
  // may be absent, and then the schema also accepts null for it.
  json default_value = nullptr;
  std::string description;
};

// A required parameter.
Param required(std::string name, ParamType type, std::string description = "");
// An optional parameter with a default (null = may be absent).
Param optional(std::string name, ParamType type, json default_value, std::string description = "");

struct Annotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

// Validated arguments with defaults applied: every declared parameter is
// present, either with a value of its type or null.
class Args {
 public:
  Args() = default;
  explicit Args(json values) : values_(std::move(values)) {}

  const json& raw() const { return values_; }
  bool is_null(const std::string& name) const;
  std::string str(const std::string& name) const;  // "" for null
  std::optional<std::string> opt_str(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;  // 0 for null
  std::optional<std::int64_t> opt_integer(const std::string& name) const;
  bool flag(const std::string& name) const;  // false for null
  std::vector<std::string> list(const std::string& name) const;  // empty for null

 private:
  json values_ = json::object();
};

// What a running call can use: its cancellation flag (set when the client
// cancels the request or the server shuts down) and a progress channel (a
// no-op unless the client asked for progress).
struct CallContext {
  util::Cancel cancel;
  std::function<void(double progress, std::optional<double> total, const std::string& message)> progress_sink;

  void progress(double value, std::optional<double> total = std::nullopt, const std::string& message = "") const {
    if (progress_sink) progress_sink(value, total, message);
  }
};

struct MadeAnswer;

// A handler's answer: the text content, and the same document as structured
// content (null when there is none).
struct ToolResult {
  std::string text;
  json structured = nullptr;
  bool is_error = false;
  // Set instead of the fields above by a tool whose answer never changes: the
  // answer made once, which every call shares rather than copies.
  std::shared_ptr<const MadeAnswer> made;
};

// The "result" member of a tools/call response for this answer, as compact
// JSON text, added to the end of `out`.
void append_result_text(std::string& out, const ToolResult& result);

// An answer made once, and its wire form written once with it.
struct MadeAnswer {
  ToolResult result;
  std::string written;  // append_result_text of result
};
std::shared_ptr<const MadeAnswer> make_answer(ToolResult result);

using Handler = std::function<ToolResult(const Args&, CallContext&)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<Param> params;
  Annotations annotations;
  Handler handler;
  // The handler answers from memory at once: it never waits for a file, a
  // process, the network or a lock held for long. Such a call is answered on
  // the thread that read it, like ping, because handing it to a worker and
  // waking that worker costs more than the call itself.
  bool from_memory = false;
};

// The JSON Schema object for a tool's parameters, properties in parameter order.
json input_schema(const Tool& tool);

// Checks arguments against the parameters. Returns the filled-in arguments,
// or the message naming the offending parameter.
struct Validation {
  std::optional<Args> args;
  std::string error;
};
Validation validate_arguments(const Tool& tool, const json& arguments);

}  // namespace mcp
