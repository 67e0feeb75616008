// The result-document emitter and the safe loader, checked against an
// independent YAML reader (PyYAML from the system's python3-yaml).
#include <gtest/gtest.h>

#include <cmath>

#include "support/support.h"
#include "util/result.h"
#include "util/yaml.h"

using util::yaml::Value;
using namespace testing_support;

namespace {

// Loads YAML with PyYAML's safe loader and returns it as JSON text.
Value pyyaml_load(const std::string& yaml_text) {
  // The text goes to PyYAML on stdin and comes back as JSON. With default=repr, any value JSON
  // cannot hold turns into its repr string. That makes such a mismatch fail the comparison instead
  // of crashing the script.
  auto r = run_program({"/usr/bin/python3", "-c",
                        "import sys, json, yaml\n"
                        "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8')), default=repr))"},
                       yaml_text);
  // This is EXPECT rather than ASSERT because gtest's ASSERT macros return void, which a function
  // returning Value cannot use.
  EXPECT_EQ(r.status, 0) << r.err;
  return Value::parse(r.out);
}

}  // namespace

// The "yes" and "n" keys come out single-quoted because a YAML 1.1 reader would resolve them as
// booleans. The empty array and object are written in flow form, "[]" and "{}", on the key's own
// line.
TEST(Yaml, OkAndErrorDocumentsRenderMinimally) {
  EXPECT_EQ(util::make_result(util::ok()), "status: ok\n");
  EXPECT_EQ(util::make_result(util::error("x")), "status: error\nerror: x\n");
  EXPECT_EQ(util::make_result(util::ok({{"items", Value::array()}, {"map", Value::object()}, {"none", nullptr},
                                        {"yes", true}, {"n", 3}})),
            "status: ok\nitems: []\nmap: {}\nnone: null\n'yes': true\n'n': 3\n");
}

// "zeta" is inserted first and stays first even though "alpha" sorts before it. The Cyrillic value
// appears as raw UTF-8 bytes, not as escapes.
TEST(Yaml, KeysKeepInsertionOrderAndCyrillicIsWrittenAsItself) {
  const auto text = util::make_result(util::ok({{"zeta", 1}, {"alpha", "Бухгалтерия предприятия"}}));
  EXPECT_EQ(text, "status: ok\nzeta: 1\nalpha: Бухгалтерия предприятия\n");
}

// Each text appears in several places: as a value under k0, k1, …, inside one list, and again as a
// key. Both PyYAML and the project's own loader must read all of them back unchanged.
TEST(Yaml, TrickyTextsReadBackExactlyByAnIndependentReader) {
  const std::vector<std::string> texts = {
      "", " ", "plain", "0777", "1e3", "1E3", ".inf", "-.inf", ".nan", "yes", "No", "on", "OFF", "y", "n", "~",
      "null", "Null", "true", "False", "12", "-3", "+5", "3.14", "1_000", "0x1F", "0o17", "0b101", "12:30",
      "12:30:45", "2026-12-16", "2026-12-16 08:00:00", "2026-12-16T08:00:00Z", "8.3.24.1234", " leading",
      "trailing ", "a: b", "a #b", "- item", "-", "#x", "&anchor", "*alias", "!tag", "%dir", "@at", "`tick",
      "|", ">", "'single'", "\"double\"", "[1]", "{a: 1}", "?", "? x", ":x", "x:", "line1\nline2", "line\n",
      "\nlead", "trailing spaces  \nnext", "tab\there", "Ввод данных: «тест» — ~1,5 ГБ", "C:\\Program Files\\1cv8",
      "=", "<<", "\x01control", "emoji 🙂", std::string(300, 'w')};
  Value doc = Value::object();
  Value list = Value::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    doc["k" + std::to_string(i)] = texts[i];
    list.push_back(texts[i]);
  }
  doc["as list"] = list;
  // The nested keys "yes" and "0777" and the value "1e3" would resolve to other types if they were
  // left unquoted.
  doc["nested"] = Value{{"m", Value{{"yes", "no"}, {"0777", Value::array({"1e3", Value::object()})}}}};
  // The "key " prefix keeps these keys apart from the k<i> keys. The empty text and " " still give
  // two distinct keys: "key " and "key  ".
  for (const auto& t : texts) doc["key " + t] = t;  // the same texts as keys
  const std::string text = util::yaml::emit(doc);
  EXPECT_EQ(pyyaml_load(text), doc) << text;
  EXPECT_EQ(util::yaml::load(text), doc) << text;
}

namespace {

// Texts built from pieces that sit at libyaml's decision points: indicators
// at the start, in the middle and at the end, spaces next to them, words that
// read as other types, multi-byte characters inside and outside what the
// direct writer handles, line breaks and control characters.
const std::vector<std::string> kPieces = {
    "a", "Z", "0", "7", ".", "-", "--", "---", "...", " ", "  ", ":", ": ", "#", " #", "?", "? ", "'", "\"",
    ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "%", "@", "`", "~", "=", "<<", "yes", "null", "1e3", "0x",
    "_", "/", "\\", "\n", "\t", "\r", "\x7f", "\x01", "Ж", "ё", "«", "—", "€", "\xC2\xA0", "\xC2\x85",
    "\xE2\x80\xA8", "\xEF\xBB\xBF", "\xEF\xBF\xBD", "🙂", "\xC3", "\xE9\x80"};

// This generator is fully deterministic, so a given seed always yields the same documents and any
// mismatch reproduces on every run.
class DocGenerator {
 public:
  explicit DocGenerator(std::uint32_t seed) : state_(seed) {}

  // It joins 0 to 4 pieces. About one call in 40 also appends a run of 60 + below(100) letters,
  // which is 60 to 159 characters.
  std::string text() {
    std::string s;
    for (int n = static_cast<int>(below(5)); n-- > 0;) s += kPieces[below(kPieces.size())];
    if (below(40) == 0) s += std::string(60 + below(100), 'k');  // around the 128-byte key limit
    return s;
  }

  // Cases 4 through 7 all fall to the default, so half of the scalars are texts. Integers range
  // from -1000 to 999. Doubles are k/8 - 60 for k in 0..999, from -60.0 up to 64.875. Every one is
  // a multiple of 0.125, so each is exact in binary.
  Value scalar() {
    switch (below(8)) {
      case 0: return static_cast<std::int64_t>(below(2000)) - 1000;
      case 1: return below(2) == 0;
      case 2: return nullptr;
      case 3: return static_cast<double>(below(1000)) / 8.0 - 60.0;
      default: return text();
    }
  }

  // Depth 4 and deeper always yields a scalar, which bounds the nesting. Each container gets 0 to
  // 3 children. An object key drawn twice is simply assigned again, so an object may end up with
  // fewer entries than were drawn.
  Value node(int depth) {
    const auto kind = depth > 3 ? 2 : below(3);
    if (kind == 2) return scalar();
    Value v = kind == 0 ? Value::object() : Value::array();
    for (auto n = below(4); n-- > 0;) {
      if (kind == 0)
        v[text()] = node(depth + 1);
      else
        v.push_back(node(depth + 1));
    }
    return v;
  }

 private:
  // This is a linear congruential step, taken modulo 2^32 through uint32 wraparound. The low 8
  // bits are dropped before reducing modulo n. n must be non-zero.
  std::uint32_t below(std::size_t n) {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<std::uint32_t>((state_ >> 8) % n);
  }
  std::uint32_t state_;
};

}  // namespace

TEST(Yaml, DirectWriterGivesLibyamlsBytesOrLeavesTheDocumentToIt) {
  // Typical documents must take the direct road, byte for byte.
  Value profiles = Value::object();
  profiles["lite"] = Value{{"name", "lite"},
                           {"description", "Metadata (onec, RAG off) + live-db (querydb). No runtime model download."},
                           {"components", Value::array({"onec", "querydb", "connector"})},
                           {"rag", false},
                           {"note", "onec runs with rag=false — no ~1.5 GB model fetch at runtime; best for closed networks."}};
  const std::vector<Value> typical = {
      util::ok({{"count", 1}, {"profiles", profiles}}),
      Value{{"items", Value::array({Value::object(), Value::array(), Value::array({Value::array({1, 2}), "x"}),
                                     Value{{"a", Value{{"b", Value::array({"c"})}}}, {"d", nullptr}}})}},
      Value::array({Value{{"path", "C:\\Program Files\\1cv8\\8.3.24.1586\\bin"}, {"version", "8.3.24.1586"}},
                    Value{{"key: colon", "#not a comment"}, {"", "'quoted'"}, {"yes", "Бухгалтерия: «тест»"}}}),
      Value::object(),
      Value::array(),
  };
  // Every typical document must get a direct answer, and that answer must equal libyaml's output
  // byte for byte.
  for (const auto& doc : typical) {
    const auto direct = util::yaml::emit_direct(doc);
    ASSERT_TRUE(direct.has_value()) << doc.dump();
    EXPECT_EQ(*direct, util::yaml::emit_with_libyaml(doc)) << doc.dump();
  }
  // What it leaves to libyaml: scalars at the root, multi-line and control
  // characters, characters beyond the BMP, and keys past the simple-key limit.
  for (const Value& doc : {Value("root"), Value(3), Value{{"k", "two\nlines"}}, Value{{"k", "tab\there"}},
                           Value{{"k", "🙂"}}, Value{{std::string(129, 'k'), 1}}})
    EXPECT_FALSE(util::yaml::emit_direct(doc).has_value()) << doc.dump();
  // A key of exactly 128 bytes is still written directly, while 129 bytes was declined above, so
  // the limit includes 128.
  EXPECT_TRUE(util::yaml::emit_direct(Value{{std::string(128, 'k'), 1}}).has_value());

  // Random documents of awkward texts: whenever the direct writer answers,
  // it answers libyaml's bytes; and it answers for most of them.
  DocGenerator gen(20261216);
  // direct_count counts only the documents the direct writer accepted. Declined documents are
  // skipped, not failed.
  int direct_count = 0;
  constexpr int kDocs = 4000;
  for (int i = 0; i < kDocs; ++i) {
    Value doc = gen.node(0);
    // Root scalars are always left to libyaml, as checked above, so they are wrapped in an object
    // under "v" to make them eligible.
    if (!doc.is_structured()) doc = Value{{"v", doc}};
    const auto direct = util::yaml::emit_direct(doc);
    if (!direct) continue;
    ++direct_count;
    // ASSERT stops at the first mismatch, so only one offending document is dumped.
    ASSERT_EQ(*direct, util::yaml::emit_with_libyaml(doc)) << doc.dump();
  }
  // More than 1000 of the 4000 documents must take the direct road.
  EXPECT_GT(direct_count, kDocs / 4);
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, and the unsigned value is the largest
// uint64. Both checks therefore need integers kept exact along the whole route. A whole double
// like 3.0 must still come back as a float.
TEST(Yaml, NumbersAndBooleansReadBackWithTheirTypes) {
  const Value doc = Value{{"i", -42},          {"big", 9007199254740993LL}, {"u", 18446744073709551615ULL},
                          {"f", 0.1},          {"g", 1e20},                  {"h", -2.5e-7},
                          {"whole", 3.0},      {"t", true},                  {"f2", false},
                          {"none", nullptr}};
  const std::string text = util::yaml::emit(doc);
  EXPECT_EQ(pyyaml_load(text), doc) << text;
  EXPECT_EQ(util::yaml::load(text), doc) << text;
}

// The ill-formed byte is replaced in the output, and the "(" after it is kept instead of being
// swallowed.
TEST(Yaml, IllFormedUtf8IsReplacedNotFatal) {
  const std::string text = util::make_result(util::ok({{"log", std::string("bad \xC3\x28 byte")}}));
  EXPECT_EQ(text, "status: ok\nlog: bad \xEF\xBF\xBD( byte\n");
}

// PyYAML is the oracle for each scalar. This covers YAML 1.1 booleans such as yes/On/n, null
// spellings, octal and hex and binary forms, underscores, base-60 forms like 1:20 (read as 1*60+20
// = 80), explicit tags, and flow collections.
TEST(Yaml, LoaderResolvesScalarsAsACommonSafeLoaderDoes) {
  const std::vector<std::string> scalars = {
      "yes", "Yes", "YES", "no", "On", "off", "true", "FALSE", "y", "n", "~", "null", "NULL", "", "0", "-17",
      "+17", "0777", "0o17", "0x1F", "0b101", "1_000", "1:20", "190:20:30", "3.5", "-.5", ".5", "1.", "1e3",
      "1.0e+3", "6.8523015e+5", "1_0.5", "text", "'quoted'", "\"0777\"", "!!str 12",
      "!!float 3", "0.1.2", "08", "09.5", "[1, two]", "{a: 1, b: [x]}"};
  for (const auto& s : scalars) {
    const std::string doc = "v: " + s + "\n";
    EXPECT_EQ(util::yaml::load(doc), pyyaml_load(doc)) << doc;
  }
  // NaN never compares equal to itself, so it is tested with isnan. The infinities are read
  // straight from the loader rather than through the JSON route.
  EXPECT_TRUE(std::isnan(util::yaml::load("v: .nan")["v"].get<double>()));
  EXPECT_EQ(util::yaml::load("v: .inf")["v"].get<double>(), INFINITY);
  EXPECT_EQ(util::yaml::load("v: -.Inf")["v"].get<double>(), -INFINITY);
}

TEST(Yaml, LoaderHandlesAnchorsMergesAndBoundsAliasExpansion) {
  // The merge key copies x: 1 and y: 2 from the anchored map. The explicit y: 3 then overrides,
  // giving derived = {x: 1, y: 3}.
  EXPECT_EQ(util::yaml::load("base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  y: 3\n"),
            Value::parse(R"({"base": {"x": 1, "y": 2}, "derived": {"x": 1, "y": 3}})"));
  // Nine levels of ten aliases each would be 10^9 nodes: refused, quickly.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each letter b…j anchors a list of ten aliases to the letter before it. For 'c' the line reads
  // "c: &c [*b, *b, …]". The nesting multiplies by ten per level.
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    // Only the first alias goes in without a leading comma.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  // The loader must throw YamlError rather than build the expanded tree.
  EXPECT_THROW(util::yaml::load(bomb), util::yaml::YamlError);
}

TEST(Yaml, LoaderReportsParserErrorsAndStrayDocuments) {
  try {
    // This flow sequence is never closed, and the error message must give a location containing
    // "line".
    util::yaml::load("a: [1, 2\nb: 3\n");
    FAIL() << "no error";
  } catch (const util::yaml::YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
  }
  // A second document after "---" is rejected, not silently dropped.
  EXPECT_THROW(util::yaml::load("a: 1\n---\nb: 2\n"), util::yaml::YamlError);
  EXPECT_THROW(util::yaml::load("v: *missing\n"), util::yaml::YamlError);
  // Empty input and input with only a comment both load as null rather than throwing.
  EXPECT_TRUE(util::yaml::load("").is_null());
  EXPECT_TRUE(util::yaml::load("# only a comment\n").is_null());
}
