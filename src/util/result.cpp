#include "util/result.h"

namespace util {

namespace {

// Room for every key up front: growing an ordered object copies the values
// already in it (its entries cannot be moved), deep documents included.
Doc with_status(const char* status, std::size_t more) {
  Doc doc = Doc::object();
  doc.get_ref<Doc::object_t&>().reserve(1 + more);
  doc["status"] = status;
  return doc;
}

void append(Doc& doc, Fields& fields) {
  for (auto& [k, v] : fields) doc[k] = std::move(v);
}

void append(Doc& doc, std::initializer_list<Field> fields) {
  for (const auto& f : fields) doc[f.key] = std::move(f.value);
}

}  // namespace

Doc ok(std::initializer_list<Field> fields) {
  Doc doc = with_status("ok", fields.size());
  append(doc, fields);
  return doc;
}

Doc ok(Fields fields) {
  Doc doc = with_status("ok", fields.size());
  append(doc, fields);
  return doc;
}

Doc error(const std::string& message, std::initializer_list<Field> fields) {
  Doc doc = with_status("error", 1 + fields.size());
  doc["error"] = message;
  append(doc, fields);
  return doc;
}

Doc error(const std::string& message, Fields fields) {
  Doc doc = with_status("error", 1 + fields.size());
  doc["error"] = message;
  append(doc, fields);
  return doc;
}

std::string make_result(const Doc& doc) { return yaml::emit(doc); }

bool is_ok(const Doc& doc) { return doc.is_object() && doc.value("status", "") == "ok"; }

}  // namespace util
