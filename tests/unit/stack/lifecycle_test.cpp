// The whole life of each bundled server, for real: installed offline from the
// program's data directory, configured, registered, started detached,
// reached by an MCP client over SSE, stopped.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/datadir.h"
#include "core/proc.h"
#include "stack_support.h"

namespace {

using namespace stack_test;
using testing_support::quorvel_bin;
using testing_support::run_program;

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Lifecycle : public Stack {
 protected:
  testing_support::OfflinePip pip;
  std::vector<std::string> answers;  // every tool answer, as text
  std::optional<long> pid;

  void TearDown() override {
    if (pid && core::proc::pid_alive(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }

  json step(const std::string& tool, const json& args) {
    const json doc = call(tool, args);
    answers.push_back(last_text);
    EXPECT_EQ(doc["status"], "ok") << tool << ": " << doc;
    return doc;
  }

  void install(const std::string& name) {
    const auto data = core::data_dir_for(quorvel_bin());
    ASSERT_TRUE(data) << "no data directory next to " << quorvel_bin();
    const json doc = step("install_mcp_server", {{"name", name},
                                                 {"source_path", (*data / "vendor/servers" / name).string()},
                                                 {"execute", true}});
    ASSERT_EQ(doc["success"], true) << doc;
  }

  // Starts the server on a free port and waits until it serves.
  int start(const std::string& name) {
    const int port = free_port();
    const json reg = step("register_in_connector", {{"name", name}, {"port", port}});
    EXPECT_EQ(reg["address"], "http://127.0.0.1:" + std::to_string(port));
    const json started = step("start_service", {{"name", name}, {"port", port}});
    EXPECT_EQ(started["started"], true) << started;
    // The pid is stored before any waiting so that TearDown can still kill the detached server if
    // the status loop or a later check fails.
    pid = started["pid"].get<long>();
    json st;
    // Polls at most 600 times, 50 ms apart (about 30 s). It leaves early once the port listens, or
    // once the server reports not running, so a server that died does not use up the whole wait.
    for (int i = 0; i < 600; ++i) {
      st = step("service_status", {{"name", name}, {"port", port}});
      if (st["port_listening"] == true || st["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The whole status document must match. On a mismatch the server's own output log under
    // root/logs is printed to show why it did not come up.
    EXPECT_EQ(st, (json{{"status", "ok"}, {"name", name}, {"pid", *pid}, {"running", true}, {"port", port},
                        {"port_listening", true}}))
        << read_text(root / "logs" / (name + ".out.log"));
    return port;
  }

  // What an MCP client sees of the server: its name, tools and one answer.
  json probe(int port, const std::string& tool = "", const json& args = json::object()) {
    std::vector<std::string> argv{"/usr/bin/python3", "-B",
                                  (testing_support::source_dir() / "tests/unit/stack/sse_probe.py").string(),
                                  std::to_string(port)};
    if (!tool.empty()) argv.insert(argv.end(), {tool, args.dump()});
    const auto r = run_program(argv, "", {{"QUORVEL_SOURCE_DIR", testing_support::source_dir().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::object();
  }

  // Assumes start() ran first, since it reads *pid. After stop_service it waits up to 200 × 50 ms
  // = 10 s for that pid to exit, then expects a status with pid null, not running and the port no
  // longer listening.
  void stop(const std::string& name, int port) {
    const json stopped = step("stop_service", {{"name", name}});
    EXPECT_EQ(stopped["stopped"], true) << stopped;
    for (int i = 0; i < 200 && core::proc::pid_alive(*pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(step("service_status", {{"name", name}, {"port", port}}),
              (json{{"status", "ok"}, {"name", name}, {"pid", nullptr}, {"running", false}, {"port", port},
                    {"port_listening", false}}));
  }
};

TEST_F(Lifecycle, Onec) {
  ASSERT_NO_FATAL_FAILURE(install("onec"));
  // Stages one exported configuration holding a single catalog file and lists it once in
  // onec.configs.yaml. configure_mcp_server must then count 1 config, and it must report rag as
  // false because that was asked for.
  const fs::path exports = dir.path() / "exports/trade";
  write_text(exports / "Catalogs/Goods.xml", "<Name>Goods</Name>");
  write_text(root / "etc/onec.configs.yaml", "configs:\n- name: trade\n  path: " + exports.string() + "\n");
  const json conf = step("configure_mcp_server", {{"name", "onec"}, {"rag", false}});
  EXPECT_EQ(conf["configs"], 1);
  EXPECT_EQ(conf["rag"], false);

  const int port = start("onec");
  const json seen = probe(port, "list_configs");
  EXPECT_EQ(seen["server"], "onec");
  EXPECT_EQ(seen["tools"], (json{"list_configs", "search_objects"}));
  // The count of 1 from list_configs matches the single staged configuration named trade.
  EXPECT_EQ(seen["result"]["count"], 1) << seen;
  stop("onec", port);
  // The connector registration is still on disk after stop, so stopping a service leaves its
  // address registered.
  EXPECT_EQ(json::parse(read_text(root / "etc/connector.config.json"))["servers"],
            (json{{"onec", "http://127.0.0.1:" + std::to_string(port)}}));
}

TEST_F(Lifecycle, QuerydbGetsCredentialsOnlyThroughItsEnvironment) {
  // A distinctive password, so that any leak into an answer or a file can be found by a plain
  // substring search.
  const std::string password = "Pa55-w0rd-Qv-7781";
  set_profile("acme prod", {{"kind", "server"}, {"srvr", "app01"}, {"ref", "acme"}, {"ib_user", "Admin"},
                            {"ib_password", password}});
  // This profile gives no password, so the server reports it as "unset", while "acme prod" reports
  // "set" without revealing the value.
  set_profile("local", {{"kind", "file"}, {"file", "/srv/ib/local"}, {"ib_user", "Кладовщик"}});
  ASSERT_NO_FATAL_FAILURE(install("querydb"));
  const json conf = step("configure_mcp_server", {{"name", "querydb"}});
  EXPECT_EQ(conf["databases"], (json{"acme prod", "local"}));

  const int port = start("querydb");
  const json seen = probe(port, "list_databases");
  EXPECT_EQ(seen["server"], "querydb");
  EXPECT_EQ(seen["tools"], (json{"list_databases", "get_database"}));
  json by_name = json::object();
  // Indexes the listed databases by name so the checks do not depend on the order the server
  // returns them in.
  for (const auto& d : seen["result"]["databases"]) by_name[d["name"].get<std::string>()] = d;
  EXPECT_EQ(by_name["acme prod"]["user"], "Admin") << seen;
  EXPECT_EQ(by_name["acme prod"]["password"], "set");
  EXPECT_EQ(by_name["local"]["user"], "Кладовщик");
  EXPECT_EQ(by_name["local"]["password"], "unset");
  const json conn = probe(port, "get_database", {{"name", "acme prod"}});
  // The connection string holds the server, reference and user but not the password. The empty
  // unset_variables list shows that the variables the server expected for this profile were
  // present in its environment.
  EXPECT_EQ(conn["result"]["connection_string"], "Srvr=\"app01\";Ref=\"acme\";Usr=\"Admin\";");
  EXPECT_EQ(conn["result"]["unset_variables"], json::array());
  stop("querydb", port);

  // No file under the stack root and no answer holds the password.
  for (const auto& a : answers) EXPECT_EQ(a.find(password), std::string::npos) << a;
  // The probe output does not pass through step(), so it is not in answers and is checked
  // separately.
  EXPECT_EQ(seen.dump().find(password), std::string::npos);
  // Walks every regular file under the stack root. Installed .venv trees are skipped whole through
  // disable_recursion_pending, so their contents are neither descended into nor read.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".venv") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      EXPECT_EQ(read_text(it->path()).find(password), std::string::npos) << it->path();
    }
  }
}

TEST_F(Lifecycle, SyntaxIndexesAStagedHelpFile) {
  ASSERT_NO_FATAL_FAILURE(install("syntax"));
  const fs::path hbk = dir.path() / "shcntx_ru.hbk";
  // Binary noise around one page, as in a real help file.
  write_text(hbk, std::string("\0\1HBK", 5) + "<html><h1>ЗапросВыполнить</h1> Query.Execute Запрос</html>" +
                      std::string(4, '\0'));
  step("provision_syntax_docs", {{"hbk_path", hbk.string()}});
  const json built = step("configure_mcp_server", {{"name", "syntax"}});
  // configure reports the help file at root/data/hbk/shcntx_ru.hbk, not at the staged path passed
  // to provision_syntax_docs.
  EXPECT_EQ(built["hbk"], (root / "data/hbk/shcntx_ru.hbk").string());
  EXPECT_EQ(built["success"], true) << built;

  const int port = start("syntax");
  // The lowercase query "запрос" must return both Cyrillic words that begin with it, "Запрос" and
  // "ЗапросВыполнить", each counted once. The Latin words of the page are not expected in the
  // result.
  const json seen = probe(port, "search_syntax", {{"query", "запрос"}});
  EXPECT_EQ(seen["server"], "syntax");
  EXPECT_EQ(seen["tools"], (json{"search_syntax", "index_info"}));
  EXPECT_EQ(seen["is_error"], false);
  EXPECT_EQ(seen["result"]["words"], (json{{{"word", "Запрос"}, {"count", 1}}, {{"word", "ЗапросВыполнить"}, {"count", 1}}}))
      << seen;
  stop("syntax", port);
}

}  // namespace
