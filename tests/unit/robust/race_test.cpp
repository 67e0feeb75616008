// Concurrent tool calls in one server changing profiles, registrations and
// configuration exports at once, with writer processes changing the same
// files from outside at the same time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <thread>

#include "core/connector_config.h"
#include "core/fernet.h"
#include "core/onec_cli.h"
#include "core/runtime.h"
#include "core/service_configs.h"
#include "support/support.h"
#include "support/tools.h"
#include "tools/catalogue.h"
#include "writer.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace testing_support;

namespace {

TEST(Races, ConcurrentCallsAndProcessesLoseNothing) {
  TempDir dir;
  ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1);
  install_sim_build(dir / "platforms", "8.3.24.1467");
  config::Settings s;
  s.stack_root = (dir / "stack").string();
  s.secret_backend = "env";
  s.platform_roots = {(dir / "platforms").string()};
  const auto& rt = core::init(s);

  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  // Each thread exports its own infobase, so the platform stand-in never
  // shares one between runs.
  for (int t = 0; t < kThreads; ++t) {
    const fs::path ib = dir / ("ib" + std::to_string(t));
    // All infobases are created one after another before any thread starts, and the test stops if
    // the platform program exits non-zero.
    const auto created =
        run_program({(dir / "platforms/8.3.24.1467/1cv8").string(), "CREATEINFOBASE", core::onec::file_conn_string(ib.string()),
                     "/DisableStartupDialogs", "/DisableStartupMessages", "/Out", (dir / "create.log").string()});
    ASSERT_EQ(created.status, 0) << created.err;
  }
  bool have_register = false;
  // If register_in_connector is not offered, threads write the connector file directly with
  // upsert_server. The expected server count holds either way.
  for (const auto& t : tools::all_tools()) have_register = have_register || t.name == "register_in_connector";

  // Outside writers on the same three files while the calls run.
  const robust::Files files{rt.layout.root};
  std::vector<robust::Writer> writers;
  // Each writer gets its own tag, proc0 to proc2. The final counts expect 15 entries from each of
  // them.
  for (int i = 0; i < 3; ++i)
    writers.push_back(robust::start_writer("distinct", files, 5000L * (i + 1), "proc" + std::to_string(i), 15));

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, everything else by reference. Each thread appends only to
    // failures[t], so the vector needs no lock.
    threads.emplace_back([&, t] {
      const std::string ib = (dir / ("ib" + std::to_string(t))).string();
      auto expect_ok = [&](const std::string& tool, const ordered_json& args) {
        const auto c = call_tool(tool, args);
        if (c.refused || c.doc["status"] != "ok") failures[t] += tool + ": " + c.refusal + c.result.text + "\n";
        return c;
      };
      for (int k = 0; k < kEach; ++k) {
        // Names like "t3-5" are unique across threads. Ports repeat across threads (9000 plus k),
        // but names never collide.
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(k);
        expect_ok("set_profile", {{"name", name}, {"kind", "file"}, {"file", ib}, {"ib_password", "pw-" + name}});
        if (have_register)
          expect_ok("register_in_connector", {{"name", name}, {"address", "http://127.0.0.1:" + std::to_string(9000 + k)}});
        else
          core::connector_config::upsert_server(rt.layout.connector_config(), name, "http://127.0.0.1:" + std::to_string(9000 + k));
        // Only k 0 and 1 are exported, which gives kThreads * 2 = 16 exports from the threads.
        if (k < 2) {
          const auto c = expect_ok("prepare_config_source", {{"profile", name}, {"slug", name}});
          if (!c.refused && c.doc["success"] != true) failures[t] += "export " + name + " failed: " + c.result.text + "\n";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Writers are reaped only after every thread has joined, and any writer that exits non-zero
  // fails the test.
  for (const auto& w : writers) {
    robust::read_reports(w.reports);
    int status = 0;
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  const auto names = rt.secrets.list_names();
  // 8 * 6 = 48 profiles from the threads plus 3 * 15 = 45 from the writers gives 93. A lost
  // concurrent update would show as a smaller count.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach + 3 * 15));
  const auto servers = core::connector_config::load(rt.layout.connector_config())["servers"];
  EXPECT_EQ(servers.size(), static_cast<std::size_t>(kThreads * kEach + 3 * 15));
  std::set<std::string> exported;
  for (const auto& e : core::service_configs::list_onec_configs(rt.layout.onec_configs_yaml()))
    exported.insert(e.value("name", ""));
  // 16 thread exports plus 45 writer entries gives 61 distinct names.
  EXPECT_EQ(exported.size(), static_cast<std::size_t>(kThreads * 2 + 3 * 15));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kEach; ++k) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(k);
      const auto rec = rt.secrets.get(name);
      ASSERT_TRUE(rec) << name;
      // Each password must be its own name's value, which would catch one thread's record
      // overwriting another's.
      EXPECT_EQ((*rec)["ib_password"], "pw-" + name);
      EXPECT_TRUE(servers.contains(name)) << name;
      if (k < 2) {
        EXPECT_TRUE(exported.count(name)) << name;
      }
    }
  }
  std::cout << "[ figures ] " << kThreads << " concurrent callers and 3 writer processes; " << names.size()
            << " profiles, " << servers.size() << " registrations, " << exported.size() << " exports kept\n";
}

}  // namespace
