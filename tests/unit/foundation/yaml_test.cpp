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
  auto r = run_program({"/usr/bin/python3", "-c",
                        "import sys, json, yaml\n"
                        "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8')), default=repr))"},
                       yaml_text);
  EXPECT_EQ(r.status, 0) << r.err;
  return Value::parse(r.out);
}

}  // namespace

TEST(Yaml, OkAndErrorDocumentsRenderMinimally) {
  EXPECT_EQ(util::make_result(util::ok()), "status: ok\n");
  EXPECT_EQ(util::make_result(util::error("x")), "status: error\nerror: x\n");
  EXPECT_EQ(util::make_result(util::ok({{"items", Value::array()}, {"map", Value::object()}, {"none", nullptr},
                                        {"yes", true}, {"n", 3}})),
            "status: ok\nitems: []\nmap: {}\nnone: null\n'yes': true\n'n': 3\n");
}

TEST(Yaml, KeysKeepInsertionOrderAndCyrillicIsWrittenAsItself) {
  const auto text = util::make_result(util::ok({{"zeta", 1}, {"alpha", "Бухгалтерия предприятия"}}));
  EXPECT_EQ(text, "status: ok\nzeta: 1\nalpha: Бухгалтерия предприятия\n");
}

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
  doc["nested"] = Value{{"m", Value{{"yes", "no"}, {"0777", Value::array({"1e3", Value::object()})}}}};
  for (const auto& t : texts) doc["key " + t] = t;  // the same texts as keys
  const std::string text = util::yaml::emit(doc);
  EXPECT_EQ(pyyaml_load(text), doc) << text;
  EXPECT_EQ(util::yaml::load(text), doc) << text;
}

TEST(Yaml, NumbersAndBooleansReadBackWithTheirTypes) {
  const Value doc = Value{{"i", -42},          {"big", 9007199254740993LL}, {"u", 18446744073709551615ULL},
                          {"f", 0.1},          {"g", 1e20},                  {"h", -2.5e-7},
                          {"whole", 3.0},      {"t", true},                  {"f2", false},
                          {"none", nullptr}};
  const std::string text = util::yaml::emit(doc);
  EXPECT_EQ(pyyaml_load(text), doc) << text;
  EXPECT_EQ(util::yaml::load(text), doc) << text;
}

TEST(Yaml, IllFormedUtf8IsReplacedNotFatal) {
  const std::string text = util::make_result(util::ok({{"log", std::string("bad \xC3\x28 byte")}}));
  EXPECT_EQ(text, "status: ok\nlog: bad \xEF\xBF\xBD( byte\n");
}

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
  EXPECT_TRUE(std::isnan(util::yaml::load("v: .nan")["v"].get<double>()));
  EXPECT_EQ(util::yaml::load("v: .inf")["v"].get<double>(), INFINITY);
  EXPECT_EQ(util::yaml::load("v: -.Inf")["v"].get<double>(), -INFINITY);
}

TEST(Yaml, LoaderHandlesAnchorsMergesAndBoundsAliasExpansion) {
  EXPECT_EQ(util::yaml::load("base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  y: 3\n"),
            Value::parse(R"({"base": {"x": 1, "y": 2}, "derived": {"x": 1, "y": 3}})"));
  // Nine levels of ten aliases each would be 10^9 nodes: refused, quickly.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  EXPECT_THROW(util::yaml::load(bomb), util::yaml::YamlError);
}

TEST(Yaml, LoaderReportsParserErrorsAndStrayDocuments) {
  try {
    util::yaml::load("a: [1, 2\nb: 3\n");
    FAIL() << "no error";
  } catch (const util::yaml::YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
  }
  EXPECT_THROW(util::yaml::load("a: 1\n---\nb: 2\n"), util::yaml::YamlError);
  EXPECT_THROW(util::yaml::load("v: *missing\n"), util::yaml::YamlError);
  EXPECT_TRUE(util::yaml::load("").is_null());
  EXPECT_TRUE(util::yaml::load("# only a comment\n").is_null());
}
