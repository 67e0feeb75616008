// Result documents of any shape and text: the direct YAML writer either
// leaves a document to libyaml or gives exactly libyaml's bytes.
#include "fuzz_support.h"
#include "util/yaml.h"

using util::yaml::Value;

namespace {

// The input read as a small program: each byte picks what comes next, texts
// are taken verbatim from the input up to a 0xFF byte.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Value node(int depth) {
    const unsigned op = byte();
    if (depth < 6 && (op & 0x7) == 0) return collection(true, depth);
    if (depth < 6 && (op & 0x7) == 1) return collection(false, depth);
    switch (op & 0x7) {
      case 2: return static_cast<std::int64_t>(static_cast<std::int8_t>(byte())) * 1000;
      case 3: return (op & 0x8) != 0;
      case 4: return nullptr;
      case 5: return static_cast<double>(static_cast<std::int8_t>(byte())) / 16.0;
      default: return text();
    }
  }

 private:
  Value collection(bool mapping, int depth) {
    Value v = mapping ? Value::object() : Value::array();
    for (unsigned n = byte() % 5; n-- > 0 && !in_.empty();) {
      if (mapping)
        v[text()] = node(depth + 1);
      else
        v.push_back(node(depth + 1));
    }
    return v;
  }

  std::string text() {
    const auto end = in_.find('\xff');
    std::string t(in_.substr(0, end));
    in_.remove_prefix(end == std::string_view::npos ? in_.size() : end + 1);
    return t;
  }

  unsigned byte() {
    if (in_.empty()) return 4;
    const auto b = static_cast<unsigned char>(in_.front());
    in_.remove_prefix(1);
    return b;
  }

  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value doc = Reader(fuzz::as_text(data, size)).node(0);
  if (!doc.is_structured()) doc = Value{{"v", std::move(doc)}};
  const auto direct = util::yaml::emit_direct(doc);
  if (!direct) return 0;
  const std::string reference = util::yaml::emit_with_libyaml(doc);
  fuzz::check(*direct == reference, "the direct writer differs from libyaml", *direct + "\n----\n" + reference);
  return 0;
}
