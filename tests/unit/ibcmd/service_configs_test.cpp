// etc/onec.configs.yaml: the accepted forms, what a registration keeps, and
// that concurrent registrations all survive.
#include <gtest/gtest.h>

#include <thread>

#include "core/service_configs.h"
#include "support/support.h"
#include "util/yaml.h"

namespace fs = std::filesystem;
namespace sc = core::service_configs;
using Doc = sc::Doc;
using namespace testing_support;

// A missing or empty file loads as an empty object and lists no entries. The first registration
// creates the missing etc directory and writes a configs list holding one name/path mapping. The
// returned document carries the action, the slug, the path and the full list.
TEST(OnecConfigs, AbsentFileRegistersOneEntry) {
  TempDir dir;
  const fs::path file = dir / "etc/onec.configs.yaml";
  EXPECT_EQ(sc::load_onec_configs(file), Doc::object());
  EXPECT_EQ(sc::list_onec_configs(file), Doc::array());
  const auto r = sc::upsert_onec_config(file, "erp", "/srv/configs/erp");
  EXPECT_EQ(r, (Doc{{"action", "added"},
                    {"slug", "erp"},
                    {"path", "/srv/configs/erp"},
                    {"configs", Doc::array({Doc{{"name", "erp"}, {"path", "/srv/configs/erp"}}})}}));
  EXPECT_EQ(read_text(file), "configs:\n- name: erp\n  path: /srv/configs/erp\n");
  write_text(dir / "empty.yaml", "");
  EXPECT_EQ(sc::load_onec_configs(dir / "empty.yaml"), Doc::object());
}

// A rewrite keeps top-level key order, unknown top-level keys and extra keys inside entries. The
// list does get normalised: a bare string becomes a {path} entry and a non-string, non-mapping
// item like 42 is dropped. This matches what list_onec_configs reported beforehand.
TEST(OnecConfigs, UpdateKeepsOrderUnknownKeysAndExtraEntryKeys) {
  TempDir dir;
  const fs::path file = dir / "onec.configs.yaml";
  write_text(file,
             "transport: sse\n"
             "configs:\n"
             "- name: a\n  path: /a\n  note: keep me\n"
             "- /bare/path\n"
             "- 42\n"
             "- name: b\n  path: /b\n"
             "port: 8766\n"
             "my_own:\n  nested: [1, two]\n");
  EXPECT_EQ(sc::list_onec_configs(file),
            Doc::parse(R"([{"name":"a","path":"/a","note":"keep me"},{"path":"/bare/path"},{"name":"b","path":"/b"}])"));
  const auto r = sc::upsert_onec_config(file, "a", "/a2");
  EXPECT_EQ(r["action"], "updated");
  const Doc after = util::yaml::load(read_text(file));
  EXPECT_EQ(after, Doc::parse(R"({"transport":"sse",
      "configs":[{"name":"a","path":"/a2","note":"keep me"},{"path":"/bare/path"},{"name":"b","path":"/b"}],
      "port":8766,"my_own":{"nested":[1,"two"]}})"));
  // Same slug, same path: still "updated", nothing else moves.
  EXPECT_EQ(sc::upsert_onec_config(file, "a", "/a2")["action"], "updated");
  EXPECT_EQ(util::yaml::load(read_text(file)), after);
  // Names compare exactly.
  EXPECT_EQ(sc::upsert_onec_config(file, "A", "/other")["action"], "added");
}

// The name-to-path mapping form is read as entries and rewritten as a list on the first
// registration. The new entry is appended, surrounding keys keep their places, and non-ASCII text
// is written as is rather than escaped.
TEST(OnecConfigs, MappingFormBecomesListAndCyrillicStaysItself) {
  TempDir dir;
  const fs::path file = dir / "onec.configs.yaml";
  write_text(file, "host: localhost\nconfigs:\n  erp: /srv/erp\n  бух: /srv/бухгалтерия\nrag: false\n");
  EXPECT_EQ(sc::list_onec_configs(file),
            Doc::parse(R"([{"name":"erp","path":"/srv/erp"},{"name":"бух","path":"/srv/бухгалтерия"}])"));
  sc::upsert_onec_config(file, "zup", "/данные/конфигурации/zup");
  const std::string text = read_text(file);
  EXPECT_EQ(text,
            "host: localhost\n"
            "configs:\n"
            "- name: erp\n  path: /srv/erp\n"
            "- name: бух\n  path: /srv/бухгалтерия\n"
            "- name: zup\n  path: /данные/конфигурации/zup\n"
            "rag: false\n");
  // Updating an existing name changes its path without adding an entry.
  sc::upsert_onec_config(file, "erp", "/srv/erp2");
  EXPECT_EQ(sc::list_onec_configs(file).size(), 3u);
  // Any other type of configs reads as no entries.
  write_text(file, "configs: just text\n");
  EXPECT_EQ(sc::list_onec_configs(file), Doc::array());
}

// A top-level list and unparsable YAML both throw ConfigFileError, and the file keeps its exact
// bytes.
TEST(OnecConfigs, BrokenFilesRaiseAndAreLeftAlone) {
  TempDir dir;
  const fs::path file = dir / "onec.configs.yaml";
  for (const std::string bad : {"- a\n- b\n", "configs: [unclosed\n"}) {
    write_text(file, bad);
    EXPECT_THROW(sc::upsert_onec_config(file, "x", "/x"), sc::ConfigFileError) << bad;
    EXPECT_EQ(read_text(file), bad);
  }
}

// Four threads each register ten distinct slugs, s0 to s39. Losing any read-modify-write would
// leave fewer than forty. Afterwards only the file and its .lock may remain in the directory.
TEST(OnecConfigs, ConcurrentRegistrationsAllSurviveAndNoTempFilesRemain) {
  TempDir dir;
  const fs::path file = dir / "etc/onec.configs.yaml";
  fs::create_directories(file.parent_path());
  write_text(file, "transport: sse\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) sc::upsert_onec_config(file, "s" + std::to_string(t * 10 + i), "/p");
    });
  for (auto& th : threads) th.join();
  const Doc doc = util::yaml::load(read_text(file));
  EXPECT_EQ(doc["transport"], "sse");
  EXPECT_EQ(doc["configs"].size(), 40u);
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "onec.configs.yaml" || name == "onec.configs.yaml.lock") << name;
  }
}
