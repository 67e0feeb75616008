// The four discovery tools as the MCP layer calls them: looked up in the
// catalogue, arguments validated, handler run against an initialised stack.
#include <gtest/gtest.h>

#include <regex>

#include "core/platform.h"
#include "core/runtime.h"
#include "discovery_support.h"
#include "support/support.h"
#include "tools/catalogue.h"

namespace {

using discovery_test::make_build;
using discovery_test::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class DiscoveryTools : public ::testing::Test {
 protected:
  // Each test starts from a fresh runtime whose stack root and single platform root lie inside the
  // fixture's temporary directory. The platform tree is empty until a test builds one. tmp and
  // home are members, so they already exist when SetUp runs.
  void SetUp() override {
    config::Settings s;
    s.stack_root = (tmp / "stack").string();
    s.platform_roots = {(tmp / "platforms").string()};
    core::init(s);
  }

  // Runs a tool the way a tools/call does; fails the test when the tool is
  // missing, rejects the arguments or answers with an error flag.
  json call(const std::string& name, const json& arguments = json::object()) {
    // Looks the tool up by name in the same catalogue the server serves, so a renamed tool fails
    // here.
    for (const auto& tool : tools::all_tools()) {
      if (tool.name != name) continue;
      const auto v = mcp::validate_arguments(tool, arguments);
      EXPECT_TRUE(v.args) << v.error;
      // When validation fails it returns null, so the caller's checks fail instead of running the
      // handler on missing arguments.
      if (!v.args) return nullptr;
      mcp::CallContext ctx;
      const auto result = tool.handler(*v.args, ctx);
      EXPECT_FALSE(result.is_error) << result.text;
      // Every successful answer's YAML text starts with a "status: ok" line. The text is kept so
      // tests can check how values were rendered.
      EXPECT_TRUE(result.text.starts_with("status: ok\n")) << result.text;
      text = result.text;
      return result.structured;
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }

  // Lists keys in stored order; with ordered_json this checks output key order, not just the key
  // set.
  static std::vector<std::string> keys(const json& doc) {
    std::vector<std::string> out;
    for (const auto& [k, v] : doc.items()) out.push_back(k);
    return out;
  }

  TempDir tmp;
  // HOME points at a directory that is never created, so no user infobase lists exist unless a
  // test writes them.
  ScopedEnv home{"HOME", (tmp / "home").string()};
  std::string text;  // the YAML of the last answer
};

// Counting the four discovery tools makes a missing or renamed one fail on found != 4. Each must
// take no parameters and be marked read-only, non-destructive and closed-world.
TEST_F(DiscoveryTools, AllReadOnlyWithoutParameters) {
  int found = 0;
  for (const auto& tool : tools::all_tools()) {
    if (tool.name != "host_info" && tool.name != "list_platforms" && tool.name != "list_infobases" &&
        tool.name != "list_mcp_servers")
      continue;
    ++found;
    EXPECT_TRUE(tool.params.empty()) << tool.name;
    EXPECT_TRUE(tool.annotations.read_only) << tool.name;
    EXPECT_FALSE(tool.annotations.destructive) << tool.name;
    EXPECT_FALSE(tool.annotations.open_world) << tool.name;
  }
  EXPECT_EQ(found, 4);
}

// Configured platform roots replace the standard list entirely and keep their given order.
// Clearing them falls back to standard_roots.
TEST_F(DiscoveryTools, PlatformRootsReplaceTheStandardRootsInTheirOrder) {
  config::Settings s = core::get_runtime().settings;
  s.platform_roots = {"/b", "/a"};
  core::init(s);
  EXPECT_EQ(core::platform::search_roots(), (std::vector<fs::path>{"/b", "/a"}));
  s.platform_roots.clear();
  core::init(s);
  EXPECT_EQ(core::platform::search_roots(), core::platform::standard_roots());
  EXPECT_EQ(core::platform::standard_roots().front(), fs::path("/opt/1cv8/x86_64"));
}

// host_info adds stack, disk and relay fields after the host_summary keys. stack_root_exists is
// true because init has already created the stack skeleton.
TEST_F(DiscoveryTools, HostInfo) {
  const json doc = call("host_info");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"status", "os", "platform", "arch", "hostname", "python", "stack_root",
                                                 "stack_root_exists", "disk", "relay_name", "quorvel_endpoint"}));
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["stack_root"], (tmp / "stack").string());
  EXPECT_EQ(doc["stack_root_exists"], true);
  EXPECT_EQ(keys(doc["disk"]), (std::vector<std::string>{"total_gb", "free_gb"}));
  EXPECT_GT(doc["disk"]["total_gb"].get<double>(), 0.0);
  EXPECT_EQ(doc["relay_name"], "quorvel");
  // This matches the default host and port that load_settings fills in.
  EXPECT_EQ(doc["quorvel_endpoint"], "127.0.0.1:8772");
  EXPECT_TRUE(std::regex_match(doc["python"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  // The one-decimal figure is written as a float, never as an integer.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n  total_gb: \d+\.\d\n)"))) << text;
}

// The python field comes from running the configured interpreter with -c. Only a zero exit plus
// three dotted numbers counts; anything else gives "0.0.0". An empty python_path looks up python3
// on PATH. A set path that is missing or is a directory gives "0.0.0" without searching PATH.
TEST_F(DiscoveryTools, PythonIsTheBuildInterpretersVersion) {
  // Stand-in interpreters answer only the question they are asked.
  auto interpreter = [&](const std::string& name, const std::string& body) {
    const fs::path p = tmp / "bin" / name;
    // The script exits 9 unless its first argument is -c, so calling it any other way reads as a
    // failure.
    write_text(p, "#!/bin/sh\n[ \"$1\" = -c ] || exit 9\n" + body + "\n");
    // owner_all gives the script its execute bit; without it, every case would fall to "0.0.0".
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string good = interpreter("good", "echo 3.12.1"), odd = interpreter("odd", "echo Python 3.12");
  const std::string failing = interpreter("failing", "echo 3.12.1; exit 1");
  interpreter("python3", "echo 3.9.18");

  struct Case {
    std::string python_path, path_env, expected;
  };
  for (const auto& c : std::vector<Case>{
           {good, "/nonexistent", "3.12.1"},
           {odd, "/nonexistent", "0.0.0"},
           {failing, "/nonexistent", "0.0.0"},
           {(tmp / "missing").string(), (tmp / "bin").string(), "0.0.0"},  // no fallback past python_path
           {tmp.path().string(), "/nonexistent", "0.0.0"},                 // a directory
           {"", (tmp / "bin").string(), "3.9.18"},
           {"", "/nonexistent", "0.0.0"},
       }) {
    config::Settings s = core::get_runtime().settings;
    s.python_path = c.python_path;
    core::init(s);
    // The PATH override lasts one iteration and is restored when path goes out of scope.
    ScopedEnv path("PATH", c.path_env);
    EXPECT_EQ(call("host_info")["python"], c.expected) << c.python_path << " PATH=" << c.path_env;
  }
}

TEST_F(DiscoveryTools, ListPlatformsReportsTheConfiguredTreeAndItsHelpFiles) {
  const fs::path root = tmp / "platforms";
  const fs::path old_bin = make_build(root, "8.3.9.2170", "", {"1cv8", "rac"});
  const fs::path new_bin = make_build(root, "8.3.10.2580", "bin", {"1cv8", "ibcmd", "rac"});
  make_build(root, "8.3.11.1", "", {"rac"});
  write_text(old_bin / "1cv8.hbk", "old");
  write_text(new_bin / "shlang_ru.hbk", "lang");
  write_text(new_bin / "1cv8.hbk", "newer");

  const json doc = call("list_platforms");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"status", "count", "platforms", "hbk"}));
  EXPECT_EQ(doc["count"], 2);
  ASSERT_EQ(doc["platforms"].size(), 2u);
  EXPECT_EQ(doc["platforms"][0].dump(), json({{"version", "8.3.10.2580"},
                                              {"bin_dir", new_bin.string()},
                                              {"thick", (new_bin / "1cv8").string()},
                                              {"ibcmd", (new_bin / "ibcmd").string()},
                                              {"rac", (new_bin / "rac").string()}})
                                            .dump());
  EXPECT_EQ(doc["platforms"][1]["version"], "8.3.9.2170");
  EXPECT_TRUE(doc["platforms"][1]["ibcmd"].is_null());
  // An absent tool is rendered as a literal null in the YAML text as well as in the structured
  // JSON.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n +ibcmd: null\n)"))) << text;

  // Help files are grouped platform by platform, newest first, and sorted by name within each
  // group. Sizes are byte counts of the written text: "newer" is 5, "lang" is 4, "old" is 3.
  const json expected_hbk = json::array({
      {{"name", "1cv8.hbk"}, {"path", (new_bin / "1cv8.hbk").string()}, {"size", 5}},
      {{"name", "shlang_ru.hbk"}, {"path", (new_bin / "shlang_ru.hbk").string()}, {"size", 4}},
      {{"name", "1cv8.hbk"}, {"path", (old_bin / "1cv8.hbk").string()}, {"size", 3}},
  });
  EXPECT_EQ(doc["hbk"].dump(), expected_hbk.dump());
}

// An empty tree still yields empty arrays, not nulls or missing keys.
TEST_F(DiscoveryTools, ListPlatformsOnAnEmptyTree) {
  const json doc = call("list_platforms");
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["platforms"], json::array());
  EXPECT_EQ(doc["hbk"], json::array());
}

// Entries from the first list come before those of the second, and source records which file each
// came from. Names are not merged: the second list's ERP is a separate entry, and the fixture
// supplies the other two of the four.
TEST_F(DiscoveryTools, ListInfobasesMergesTheUserLists) {
  EXPECT_EQ(call("list_infobases")["count"], 0);

  const fs::path first = tmp / "home" / ".1C" / "1cestart" / "ibases.v8i";
  const fs::path second = tmp / "home" / ".1cv8" / "1C" / "1cestart" / "ibases.v8i";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  fs::copy_file(discovery_test::fixture("ibases_utf8_bom.v8i"), first);
  write_text(second, "[ERP]\r\nConnect=Srvr=\"other\";Ref=\"erp\";\r\n[Склад]\r\nConnect=File=\"/srv/1c/stock\";\r\n");

  const json doc = call("list_infobases");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"status", "count", "infobases"}));
  EXPECT_EQ(doc["count"], 4);
  ASSERT_EQ(doc["infobases"].size(), 4u);
  EXPECT_EQ(doc["infobases"][1].dump(), json({{"name", "ERP"},
                                              {"kind", "server"},
                                              {"target", "app1:1541/erp"},
                                              {"srvr", "app1:1541"},
                                              {"ref", "erp"},
                                              {"file", ""},
                                              {"source", first.string()}})
                                            .dump());
  EXPECT_EQ(doc["infobases"][3]["name"], "Склад");
  EXPECT_EQ(doc["infobases"][3]["source"], second.string());
  // Non-ASCII names appear as-is in the YAML text, not escaped.
  EXPECT_NE(text.find("- name: Торговля\n"), std::string::npos) << text;
}

// The answer is the union, sorted by name, of directories under servers_dir and names in the
// connector file's servers map. The stray file is not a server. local_address is the registered
// URL, or empty when the server is not registered.
TEST_F(DiscoveryTools, ListMcpServersCrossReferencesConnectorAndServers) {
  const auto& layout = core::get_runtime().layout;
  fs::create_directories(layout.server_dir("onec"));
  fs::create_directories(layout.server_dir("querydb"));
  write_text(layout.servers_dir() / "stray.txt", "files are not servers");
  write_text(layout.connector_config(),
             R"({"relay_url": "https://relay", "token": "t", "servers": {"syntax": "http://127.0.0.1:8770", )"
             R"("querydb": "http://127.0.0.1:8768"}})");

  json doc = call("list_mcp_servers");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"status", "count", "servers"}));
  EXPECT_EQ(doc["count"], 3);
  const json expected = json::array({
      {{"name", "onec"}, {"installed", true}, {"registered", false}, {"local_address", ""}},
      {{"name", "querydb"}, {"installed", true}, {"registered", true}, {"local_address", "http://127.0.0.1:8768"}},
      {{"name", "syntax"}, {"installed", false}, {"registered", true}, {"local_address", "http://127.0.0.1:8770"}},
  });
  EXPECT_EQ(doc["servers"].dump(), expected.dump());
  // The connector token never appears in the answer text.
  EXPECT_EQ(text.find("\"t\""), std::string::npos);

  // A connector file that cannot be taken for registrations leaves only the
  // installed servers; the answer is still "ok".
  for (const std::string broken : {"{not json", "[1, 2]", R"({"servers": ["onec"]})", "\xFF\xFE{}", ""}) {
    write_text(layout.connector_config(), broken);
    doc = call("list_mcp_servers");
    EXPECT_EQ(doc["count"], 2) << broken;
    EXPECT_EQ(doc["servers"][0]["registered"], false) << broken;
  }

  // A file without `servers`, and no servers directory at all.
  write_text(layout.connector_config(), R"({"relay_url": "https://relay"})");
  fs::remove_all(layout.servers_dir());
  doc = call("list_mcp_servers");
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["servers"], json::array());
}

}  // namespace
