#include "util/result.h"

namespace util {

namespace {
void append(Doc& doc, Fields& fields) {
  for (auto& [k, v] : fields) doc[k] = std::move(v);
}
}  // namespace

Doc ok(Fields fields) {
  Doc doc = Doc::object();
  doc["status"] = "ok";
  append(doc, fields);
  return doc;
}

Doc error(const std::string& message, Fields fields) {
  Doc doc = Doc::object();
  doc["status"] = "error";
  doc["error"] = message;
  append(doc, fields);
  return doc;
}

std::string make_result(const Doc& doc) { return yaml::emit(doc); }

bool is_ok(const Doc& doc) { return doc.is_object() && doc.value("status", "") == "ok"; }

}  // namespace util
