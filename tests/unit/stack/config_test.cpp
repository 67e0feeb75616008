// Server configuration and connector registration: the connector and querydb
// files byte for byte, the tools' answers and audit records, and concurrent
// writers that must not lose each other's registrations.
#include "core/connector_config.h"
#include "core/server_config.h"

#include <thread>

#include "stack_support.h"

namespace {

using namespace stack_test;
namespace cc = core::connector_config;

using ConnectorFile = Stack;
using Registration = Stack;
using QuerydbConfig = Stack;
using OnecConfig = Stack;
using SyntaxIndex = Stack;

TEST_F(ConnectorFile, KeepsForeignKeysInOrderAndWritesItsOwnStyle) {
  const fs::path file = root / "etc/connector.config.json";
  write_text(file, R"({"zeta": [1, 2], "relay_url": "wss://relay.example", "servers": {"old": "http://h:1"},
                      "token": "s3cret", "note": "Привет"})");
  EXPECT_EQ(cc::upsert_server(file, "onec", "http://127.0.0.1:8766"),
            (json{{"action", "added"}, {"name", "onec"}, {"address", "http://127.0.0.1:8766"}}));
  EXPECT_EQ(cc::upsert_server(file, "old", "http://h:2")["action"], "updated");
  EXPECT_EQ(read_text(file),
            "{\n  \"zeta\": [\n    1,\n    2\n  ],\n  \"relay_url\": \"wss://relay.example\",\n  \"servers\": {\n"
            "    \"old\": \"http://h:2\",\n    \"onec\": \"http://127.0.0.1:8766\"\n  },\n  \"token\": \"s3cret\",\n"
            "  \"note\": \"Привет\"\n}");
  EXPECT_EQ(cc::redacted(file), (json{{"relay_url", "wss://relay.example"},
                                      {"servers", {{"old", "http://h:2"}, {"onec", "http://127.0.0.1:8766"}}},
                                      {"token", "***set***"}}));

  EXPECT_TRUE(cc::remove_server(file, "old"));
  EXPECT_FALSE(cc::remove_server(file, "old"));
  EXPECT_EQ(cc::load(file)["servers"], (json{{"onec", "http://127.0.0.1:8766"}}));

  // A file without servers gets them at its end; an empty token is no token.
  write_text(file, R"({"token": ""})");
  cc::set_relay(file, std::nullopt, "");
  EXPECT_EQ(read_text(file), "{\n  \"token\": \"\",\n  \"servers\": {}\n}");
  EXPECT_FALSE(cc::redacted(file).contains("token"));

  // Nothing is left beside the file but its lock.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "etc")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connector.config.json", "connector.config.json.lock"}));
}

TEST_F(ConnectorFile, ConcurrentRegistrationsAreAllKept) {
  const fs::path file = root / "etc/connector.config.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        cc::upsert_server(file, "s" + std::to_string(t) + "_" + std::to_string(i), "http://127.0.0.1:1");
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(cc::load(file)["servers"].size(), 80u);
}

TEST_F(Registration, AddressesComeFromThePortOrTheRegistry) {
  const json first = call("register_in_connector", {{"name", "onec"}});
  EXPECT_EQ(first, (json{{"status", "ok"},
                         {"connector_config", (root / "etc/connector.config.json").string()},
                         {"relay_hint", "https://<relay>/onec/sse"},
                         {"action", "added"},
                         {"name", "onec"},
                         {"address", "http://127.0.0.1:8766"}}));
  const json again = call("register_in_connector", {{"name", "onec"}});
  EXPECT_EQ(again["action"], "updated");
  EXPECT_EQ(again["address"], "http://127.0.0.1:8766");

  struct Case {
    json args;
    std::string address;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {{{"name", "connector"}}, ""},
           {{{"name", "connector"}, {"port", 0}}, ""},
           {{{"name", "elsewhere"}}, ""},
           {{{"name", "connector"}, {"port", 9000}}, "http://127.0.0.1:9000"},
           {{{"name", "querydb"}, {"port", 0}}, "http://127.0.0.1:8768"},
           {{{"name", "elsewhere"}, {"address", "http://10.0.0.5:7000/x"}, {"port", 1}}, "http://10.0.0.5:7000/x"},
           {{{"name", "elsewhere2"}, {"address", ""}, {"port", 4000}}, "http://127.0.0.1:4000"},
       }) {
    const json doc = call("register_in_connector", c.args);
    if (c.address.empty()) {
      EXPECT_EQ(doc, (json{{"status", "error"},
                           {"error", "provide address= or port= (no registry default for this name)"}}))
          << c.args;
    } else {
      EXPECT_EQ(doc["address"], c.address) << c.args;
    }
  }
  const auto servers = cc::load(root / "etc/connector.config.json")["servers"];
  EXPECT_EQ(servers["elsewhere"], "http://10.0.0.5:7000/x");
  EXPECT_EQ(servers.size(), 5u);
  // Refusals write no audit record: two for onec, four registered.
  EXPECT_EQ(audit().size(), 6u);
  EXPECT_EQ(audit()[3], (json{{"tool", "register_in_connector"},
                              {"status", "ok"},
                              {"args", {{"name", "querydb"}, {"address", "http://127.0.0.1:8768"}}}}));
}

TEST_F(Registration, UnregisteringAndTheRelaySettings) {
  EXPECT_EQ(call("unregister_from_connector", {{"name", "onec"}}),
            (json{{"status", "error"}, {"error", "'onec' was not registered"}}));
  call("register_in_connector", {{"name", "onec"}});
  EXPECT_EQ(call("unregister_from_connector", {{"name", "onec"}}),
            (json{{"status", "ok"}, {"name", "onec"}, {"action", "unregistered"}}));
  const auto a = audit();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["status"], "noop");
  EXPECT_EQ(a[2]["status"], "ok");

  // A fresh stack: the file is written with nothing set.
  fs::remove(root / "etc/connector.config.json");
  EXPECT_EQ(call("configure_connector"),
            (json{{"status", "ok"}, {"config", {{"relay_url", ""}, {"servers", json::object()}}}}));
  EXPECT_EQ(read_text(root / "etc/connector.config.json"), "{\n  \"servers\": {}\n}");

  const json set = call("configure_connector", {{"relay_url", "https://relay.example/t"}, {"token", "tok-9f8e7d"}});
  EXPECT_EQ(set["config"],
            (json{{"relay_url", "https://relay.example/t"}, {"servers", json::object()}, {"token", "***set***"}}));
  EXPECT_EQ(last_text.find("tok-9f8e7d"), std::string::npos);
  // Only the relay URL changes; the token stays as stored.
  EXPECT_EQ(call("configure_connector", {{"relay_url", "https://other"}})["config"]["token"], "***set***");
  EXPECT_EQ(cc::load(root / "etc/connector.config.json")["token"], "tok-9f8e7d");
  EXPECT_EQ(read_text(root / "logs/audit.log").find("tok-9f8e7d"), std::string::npos);
  EXPECT_EQ(audit().back()["args"], (json{{"relay_url", "https://other"}, {"token", "***"}}));

  // A relay URL carrying a user name and password is stored as given and
  // never shown with them.
  const json with_user = call("configure_connector", {{"relay_url", "https://bot:pw-in-url@relay.example/t"}});
  EXPECT_EQ(with_user["config"]["relay_url"], "https://relay.example/t");
  EXPECT_EQ(cc::load(root / "etc/connector.config.json")["relay_url"], "https://bot:pw-in-url@relay.example/t");
  EXPECT_EQ(read_text(root / "logs/audit.log").find("pw-in-url"), std::string::npos);
}

TEST_F(Registration, ABrokenConnectorFileFailsTheCallUnaudited) {
  write_text(root / "etc/connector.config.json", "{not json");
  EXPECT_THROW(call("register_in_connector", {{"name", "onec"}}), cc::ConnectorConfigError);
  EXPECT_EQ(read_text(root / "etc/connector.config.json"), "{not json");
  EXPECT_TRUE(audit().empty());
}

TEST(EnvKey, NamesFollowTheSlugRule) {
  for (const auto& [name, user] : std::vector<std::pair<std::string, std::string>>{
           {"acme prod", "QV_ACME_PROD_USER"},
           {"Acme--Prod", "QV_ACME_PROD_USER"},
           {"__x9__", "QV_X9_USER"},
           {"база 1", "QV_1_USER"},
           {"---", "QV__USER"},
           {"", "QV__USER"},
       })
    EXPECT_EQ(core::server_config::env_key(name, "USER"), user) << name;
  EXPECT_EQ(core::server_config::env_key("acme prod", "PASS"), "QV_ACME_PROD_PASS");
}

TEST_F(QuerydbConfig, EntriesFollowTheGivenOrderAndHoldOnlyPlaceholders) {
  set_profile("a", {{"kind", "file"}, {"file", "/srv/ib/a"}, {"ib_user", "alice"}, {"ib_password", "pw-a-123"}});
  set_profile("b", {{"kind", "server"}, {"srvr", "srv1"}, {"ref", "acc"}, {"ib_password", "pw-b-456"}});
  set_profile("c d", {{"srvr", "srv2"}, {"ib_user", "carl"}});  // no kind

  const json doc = call("configure_mcp_server", {{"name", "querydb"}, {"profiles", {"b", "a", "c d", "b"}}});
  EXPECT_EQ(doc, (json{{"status", "ok"},
                       {"name", "querydb"},
                       {"config_file", (root / "etc/querydb.config.json").string()},
                       {"databases", {"a", "b", "c d"}},
                       {"env_injected_at_start",
                        {"QV_A_PASS", "QV_A_USER", "QV_B_PASS", "QV_B_USER", "QV_C_D_PASS", "QV_C_D_USER"}}}));
  const std::string text = read_text(root / "etc/querydb.config.json");
  EXPECT_EQ(json::parse(text), json::parse(R"({
    "databases": {
      "b": {"type": "server", "srvr": "srv1", "ref": "acc", "readonly": true,
            "user": "${QV_B_USER}", "password": "${QV_B_PASS}"},
      "a": {"type": "file", "file": "/srv/ib/a", "user": "${QV_A_USER}", "password": "${QV_A_PASS}"},
      "c d": {"type": "server", "srvr": "srv2", "ref": "", "readonly": true,
              "user": "${QV_C_D_USER}", "password": "${QV_C_D_PASS}"}},
    "default": "b",
    "limits": {"max_rows": 100, "timeout_sec": 30, "max_query_chars": 50000}})"));
  EXPECT_EQ(text.substr(0, 20), "{\n  \"databases\": {\n ");
  EXPECT_NE(text.back(), '\n');
  for (const char* secret : {"pw-a-123", "pw-b-456", "alice", "carl"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(last_text.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(audit().empty());

  // Without names every stored profile is taken, sorted; the file is rewritten whole.
  EXPECT_EQ(call("configure_mcp_server", {{"name", "querydb"}, {"profiles", json::array()}})["databases"],
            (json{"a", "b", "c d"}));
  EXPECT_EQ(json::parse(read_text(root / "etc/querydb.config.json"))["default"], "a");
}

TEST_F(QuerydbConfig, MissingProfilesWriteNothing) {
  EXPECT_EQ(call("configure_mcp_server", {{"name", "querydb"}}),
            (json{{"status", "error"}, {"error", "no profiles to configure querydb with — create some with set_profile"}}));
  set_profile("a", {{"kind", "file"}});
  EXPECT_EQ(call("configure_mcp_server", {{"name", "querydb"}, {"profiles", {"a", "ghost"}}}),
            (json{{"status", "error"}, {"error", "no such profile: 'ghost'"}}));
  EXPECT_FALSE(fs::exists(root / "etc/querydb.config.json"));

  EXPECT_EQ(call("configure_mcp_server", {{"name", "nope"}})["error"],
            "configure_mcp_server supports known servers only: ['connector', 'onec', 'querydb', 'syntax']");
  EXPECT_EQ(call("configure_mcp_server", {{"name", "connector"}})["error"], "no configure routine for 'connector'");
}

TEST_F(OnecConfig, DefaultsFillOnlyWhatIsMissing) {
  const fs::path file = root / "etc/onec.configs.yaml";
  EXPECT_EQ(call("configure_mcp_server", {{"name", "onec"}}),
            (json{{"status", "ok"}, {"name", "onec"}, {"config_file", file.string()}, {"rag", true}, {"configs", 0}}));
  EXPECT_EQ(read_text(file), "transport: sse\nhost: '127.0.0.1'\nport: 8766\nconfigs: []\n");

  write_text(file, "port: 9100\nrag: false\nconfigs:\n- name: a\n  path: /x\n- /y\nextra: keep\n");
  const json kept = call("configure_mcp_server", {{"name", "onec"}});
  EXPECT_EQ(kept["rag"], false);
  EXPECT_EQ(kept["configs"], 2);
  EXPECT_EQ(read_text(file),
            "port: 9100\nrag: false\nconfigs:\n- name: a\n  path: /x\n- /y\nextra: keep\ntransport: sse\n"
            "host: '127.0.0.1'\n");
  EXPECT_EQ(call("configure_mcp_server", {{"name", "onec"}, {"rag", true}})["rag"], true);
  EXPECT_EQ(call("configure_mcp_server", {{"name", "onec"}})["rag"], true);
  EXPECT_TRUE(audit().empty());

  write_text(file, "- not a mapping\n");
  EXPECT_ANY_THROW(call("configure_mcp_server", {{"name", "onec"}}));
}

TEST_F(SyntaxIndex, BuildsFromTheFirstStagedFileAndAuditsTheRun) {
  EXPECT_EQ(call("configure_mcp_server", {{"name", "syntax"}})["error"],
            "no .hbk staged — run provision_syntax_docs first");
  for (const char* f : {"shcntx_ru.hbk", "shlang_ru.hbk", "1cv8.hbk", "notes.txt"})
    write_text(root / "data/hbk" / f, "x");
  const fs::path server = root / "servers/syntax";
  EXPECT_EQ(call("configure_mcp_server", {{"name", "syntax"}})["error"],
            "server not installed: " + server.string() + " — run install_mcp_server first");
  EXPECT_TRUE(audit().empty());

  // A stand-in interpreter that records its arguments and fails.
  write_text(server / ".venv/bin/python", "#!/bin/sh\necho \"args: $*\"\nexit 4\n");
  fs::permissions(server / ".venv/bin/python", fs::perms::owner_all);
  const std::string python = (server / ".venv/bin/python").string();
  const std::string hbk = (root / "data/hbk/1cv8.hbk").string();

  const json dry = call("configure_mcp_server", {{"name", "syntax"}, {"execute", false}});
  EXPECT_EQ(dry, (json{{"status", "ok"},
                       {"name", "syntax"},
                       {"hbk", hbk},
                       {"executed", false},
                       {"command", python + " -m src.cli build --hbk " + hbk},
                       {"cwd", server.string()}}));
  const json ran = call("configure_mcp_server", {{"name", "syntax"}});
  EXPECT_EQ(ran["status"], "ok");
  EXPECT_EQ(ran["returncode"], 4);
  EXPECT_EQ(ran["success"], false);
  EXPECT_EQ(ran["output"], "args: -m src.cli build --hbk " + hbk);
  const auto a = audit();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (json{{"tool", "configure_mcp_server"}, {"status", "ok"}, {"args", {{"name", "syntax"}, {"execute", false}}}}));
  EXPECT_EQ(a[1]["status"], "error");
}

}  // namespace
