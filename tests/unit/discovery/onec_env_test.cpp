/*
 * Tests reading infobase lists. decode_list turns raw bytes into UTF-8 by trying UTF-8 with any
 * BOM dropped, then Windows-1251, then replacement characters. parse_sections splits text into
 * bracketed sections of key=value fields, and infobase_entry classifies a section by its Connect
 * field. read_list applies these to one file and adds its source; merge_lists joins several lists.
 */
#include "core/onec_env.h"

#include <gtest/gtest.h>

#include "discovery_support.h"
#include "support/support.h"

namespace {

using core::onec_env::Section;
using discovery_test::fixture;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;
namespace onec_env = core::onec_env;

std::vector<std::string> names(const std::vector<onec_env::Doc>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
  return out;
}

TEST(Decode, Cp1251TableCoversTheCyrillicAlphabetAndSpecials) {
  std::string upper_lower;
  for (int b = 0xC0; b <= 0xFF; ++b) upper_lower += static_cast<char>(b);
  // All sixty-four bytes from 0xC0 up decode in order to the expected letters.
  EXPECT_EQ(onec_env::decode_cp1251(upper_lower),
            "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя");
  EXPECT_EQ(onec_env::decode_cp1251("\xA8\xB8\xB9\x88\x96\xAB\xBB\xA0\x80\xFF"), "Ёё№€–«»\u00A0Ђя");
  // decode_cp1251 returns an optional, so a single undefined byte anywhere rejects the whole
  // string.
  EXPECT_FALSE(onec_env::decode_cp1251("ok \x98"));  // the one byte the code page leaves undefined
}

TEST(Decode, FallsBackFromUtf8ToCp1251ToReplacement) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"\xEF\xBB\xBF[База]", "[База]"},               // BOM dropped
           {"[База]", "[База]"},                           // UTF-8 without BOM
           {"[\xC1\xE0\xE7\xE0]", "[База]"},               // Windows-1251
           {"\xEF\xBB\xBF[\xC1\xE0\xE7\xE0]", "п»ї[База]"},  // a BOM before cp1251 bytes is just cp1251 text
           {"[\x98\xC1]", "[\xEF\xBF\xBD\xEF\xBF\xBD]"},   // neither: replacement characters
           {"", ""},
       }) {
    EXPECT_EQ(onec_env::decode_list(c.bytes), c.text) << c.bytes;
  }
}

TEST(ParseSections, LinesSectionsAndFields) {
  const std::string text =
      "orphan=before any header\r\n"
      "  [ First ]  \r"
      "Connect = File=\"a=b\";\r\n"
      "\t\r\n"
      "no equals sign here\n"
      "Key=1\n"
      "Key=2\n"
      "\u00A0Spaced\u00A0=\u00A0value\u00A0\n"
      "[]\n"
      "[Empty]\n"
      "[Last]\n"
      "=anonymous";
  // Lines may end in CRLF, bare CR or LF. Names, keys and values are trimmed of whitespace,
  // no-break space included, and only the first "=" splits. Fields before any header and lines
  // without "=" are dropped, and a repeated key keeps its last value. "[]" and sections without
  // fields still count.
  const auto sections = onec_env::parse_sections(text);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].name, "First");
  EXPECT_EQ(sections[0].fields, (std::map<std::string, std::string>{
                                    {"Connect", "File=\"a=b\";"}, {"Key", "2"}, {"Spaced", "value"}}));
  EXPECT_EQ(sections[1].name, "");
  EXPECT_TRUE(sections[1].fields.empty());
  EXPECT_EQ(sections[2].name, "Empty");
  EXPECT_EQ(sections[3].name, "Last");
  EXPECT_EQ(sections[3].fields, (std::map<std::string, std::string>{{"", "anonymous"}}));
  EXPECT_TRUE(onec_env::parse_sections("no sections\nat=all\n").empty());
}

TEST(InfobaseEntry, KindAndTargetFromTheConnectionString) {
  struct Case {
    std::string field;  // the whole field line
    std::string kind, target, srvr, ref, file;
  };
  // Only a field named exactly "Connect" is read. Its keys match case-insensitively, and quoted
  // values may hold ";" and "=". A later duplicate wins, and File decides the kind over Srvr. A
  // server target is srvr+"/"+ref even with ref empty. Anything else is "unknown", with the raw
  // string as target, or an empty target when Connect is absent.
  for (const auto& c : std::vector<Case>{
           {R"(Connect=File="D:\Bases\Trade";)", "file", R"(D:\Bases\Trade)", "", "", R"(D:\Bases\Trade)"},
           {R"(Connect=Srvr="app1";Ref="erp";)", "server", "app1/erp", "app1", "erp", ""},
           {R"(Connect=Srvr="app1";)", "server", "app1/", "app1", "", ""},
           {R"(Connect=FILE="/srv/x";)", "file", "/srv/x", "", "", "/srv/x"},
           {R"(Connect=srvr="h:1541";REF="zup";)", "server", "h:1541/zup", "h:1541", "zup", ""},
           {R"(Connect=Srvr="app1";File="/srv/x";Ref="erp";)", "file", "/srv/x", "app1", "erp", "/srv/x"},
           {R"(Connect=File = "a=b;c" ;)", "file", "a=b;c", "", "", "a=b;c"},
           {R"(Connect=File="old";File="new";)", "file", "new", "", "", "new"},
           {R"(Connect=ws="https://web/erp";)", "unknown", R"(ws="https://web/erp";)", "", "", ""},
           {R"(Connect=Бfile="x";)", "unknown", R"(Бfile="x";)", "", "", ""},  // a longer key, not "file"
           {R"(Connect=File=unquoted;)", "unknown", "File=unquoted;", "", "", ""},
           {R"(connect=File="D:\x";)", "unknown", "", "", "", ""},  // only "Connect" is the connection
           {"Folder=/", "unknown", "", "", "", ""},
       }) {
    const auto sections = onec_env::parse_sections("[Base]\n" + c.field + "\n");
    ASSERT_EQ(sections.size(), 1u);
    const auto e = onec_env::infobase_entry(sections[0]);
    EXPECT_EQ(e.dump(), onec_env::Doc({{"name", "Base"},
                                       {"kind", c.kind},
                                       {"target", c.target},
                                       {"srvr", c.srvr},
                                       {"ref", c.ref},
                                       {"file", c.file}})
                            .dump())
        << c.field;
  }
}

TEST(ReadList, Windows1251WithCrlf) {
  const fs::path list = fixture("ibases_cp1251_crlf.v8i");
  // Guards that the fixture really has CRLF line ends, so the test exercises them.
  ASSERT_NE(read_text(list).find("\r\n"), std::string::npos);
  const auto entries = onec_env::read_list(list);
  ASSERT_EQ(entries.size(), 2u);
  // read_list adds source, the list's path, as the last key of each entry.
  EXPECT_EQ(entries[0].dump(), onec_env::Doc({{"name", "Бухгалтерия предприятия"},
                                              {"kind", "file"},
                                              {"target", R"(D:\Базы\Бухгалтерия)"},
                                              {"srvr", ""},
                                              {"ref", ""},
                                              {"file", R"(D:\Базы\Бухгалтерия)"},
                                              {"source", list.string()}})
                                   .dump());
  EXPECT_EQ(entries[1]["name"], "Зарплата и кадры");
  EXPECT_EQ(entries[1]["target"], "app1/zup_main");
}

TEST(ReadList, Utf8WithByteOrderMark) {
  const auto entries = onec_env::read_list(fixture("ibases_utf8_bom.v8i"));
  ASSERT_EQ(names(entries), (std::vector<std::string>{"Торговля", "ERP", "Веб-клиент"}));
  EXPECT_EQ(entries[0]["target"], "/srv/1c/trade");
  EXPECT_EQ(entries[1]["kind"], "server");
  EXPECT_EQ(entries[1]["target"], "app1:1541/erp");
  EXPECT_EQ(entries[2]["kind"], "unknown");
}

TEST(ReadList, EveryTruncationStillParses) {
  // A list cut anywhere (mid-line, mid-character) is still read: the cut
  // character falls back through the decodings and lines stay whole up to it.
  const std::string bytes = read_text(fixture("ibases_utf8_bom.v8i"));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string cut = bytes.substr(0, n);
    const auto sections = onec_env::parse_sections(onec_env::decode_list(cut));
    // No cut yields more sections than the whole file's three.
    ASSERT_LE(sections.size(), 3u) << n;
    for (const auto& s : sections) EXPECT_NO_THROW(onec_env::infobase_entry(s)) << n;
    // Raw bytes straight into the parser (no decoding) must not be read past their end either.
    for (const auto& s : onec_env::parse_sections(cut)) onec_env::infobase_entry(s);
  }
  const auto whole = onec_env::parse_sections(onec_env::decode_list(bytes));
  EXPECT_EQ(whole.size(), 3u);
}

TEST(MergeLists, FirstEntryOfANameWinsAndSourceNamesItsList) {
  TempDir tmp;
  const fs::path user = tmp / "user.v8i", common = tmp / "common.v8i";
  // user.v8i holds Mine twice, and the first (/a) is kept.
  write_text(user, "[Shared]\nConnect=File=\"/user/shared\";\n[Mine]\nConnect=File=\"/a\";\n[Mine]\nConnect=File=\"/b\";\n");
  write_text(common, "[Other]\nConnect=Srvr=\"s\";Ref=\"o\";\n[Shared]\nConnect=File=\"/common/shared\";\n");

  // A missing list is skipped without error; names keep the order of first appearance across the
  // lists in the order given.
  const auto merged = onec_env::merge_lists({user, tmp / "missing.v8i", common});
  ASSERT_EQ(names(merged), (std::vector<std::string>{"Shared", "Mine", "Other"}));
  EXPECT_EQ(merged[0]["target"], "/user/shared");
  EXPECT_EQ(merged[0]["source"], user.string());
  EXPECT_EQ(merged[1]["target"], "/a");
  EXPECT_EQ(merged[2]["source"], common.string());
}

}  // namespace
