// Crash consistency and races over the files we rewrite: the credential
// store, the connector file and onec.configs.yaml.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/connector_config.h"
#include "core/fernet.h"
#include "core/secrets.h"
#include "core/service_configs.h"
#include "support/support.h"
#include "util/fs.h"
#include "writer.h"

namespace fs = std::filesystem;
using namespace testing_support;
using robust::Files;

namespace {

// What the three files hold for the writer's single entries, each file read
// and parsed whole; -1 where the file does not hold the entry yet.
struct Seen {
  long store = -1;
  long connector = -1;
  long onec = -1;
};

long number_after(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected value '" + text + "'");
  return std::stol(text.substr(prefix.size()));
}

Seen read_state(const Files& f) {
  Seen s;
  if (const auto p = core::SecretStore(f.store(), "env").get("p")) {
    s.store = std::stol((*p)["note"].get<std::string>());
    // Both fields come from one write: a torn or mixed record shows here.
    if ((*p)["ib_password"] != robust::password_of(s.store))
      throw std::runtime_error("profile mixes two writes: " + p->dump());
  }
  const auto servers = core::connector_config::load(f.connector())["servers"];
  if (servers.contains("srv")) s.connector = number_after(servers["srv"].get<std::string>(), "http://127.0.0.1:");
  for (const auto& e : core::service_configs::list_onec_configs(f.onec_configs()))
    if (e.value("name", "") == "x") s.onec = number_after(e["path"].get<std::string>(), "/exports/");
  return s;
}

class Robust : public ::testing::Test {
 protected:
  TempDir dir;
  Files files{dir / "stack"};
  void SetUp() override { ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1); }
};

// Checks one file after a kill: it holds what the last reported write left,
// or the write in flight when the kill came; before any report of this
// round, the previous state or the round's first write.
void expect_consistent(const char* what, long seen, long previous, long start, std::optional<long> done, int round) {
  if (done)
    EXPECT_TRUE(seen == *done || seen == *done + 1) << what << " round " << round << ": " << seen << " after " << *done;
  else
    EXPECT_TRUE(seen == previous || seen == start) << what << " round " << round << ": " << seen << " was " << previous;
}

TEST_F(Robust, WritersKilledAtRandomMomentsLeaveACompletedState) {
  constexpr int kRounds = 80;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  Seen previous;
  int killed_mid_run = 0;
  long writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const long start = (round + 1) * 1000000L;
    const auto w = robust::start_writer("loop", files, start);
    ASSERT_GT(w.pid, 0);
    // Program start-up takes longer than a write: the random moment is
    // counted from the writer's first report, so kills land among writes.
    std::string first;
    pollfd p{w.reports, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      char buf[256];
      const ssize_t n = ::read(w.reports, buf, sizeof buf);
      if (n > 0) first.assign(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(w.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    // A writer that died of anything but our kill failed on its own.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
    ++killed_mid_run;

    std::optional<long> done_s, done_c, done_o;
    std::vector<std::string> lines;
    {
      std::size_t at = 0;
      for (std::size_t nl; (nl = first.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(first.substr(at, nl - at));
      // A line cut in two by the first read continues in the rest.
      std::vector<std::string> rest = robust::read_reports(w.reports);
      if (at < first.size() && !rest.empty()) rest.front() = first.substr(at) + rest.front();
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    for (const auto& line : lines) {
      const long n = std::stol(line.substr(2));
      (line[0] == 's' ? done_s : line[0] == 'c' ? done_c : done_o) = n;
      ++writes;
    }
    Seen now;
    try {
      now = read_state(files);
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
    expect_consistent("store", now.store, previous.store, start, done_s, round);
    expect_consistent("connector", now.connector, previous.connector, start, done_c, round);
    expect_consistent("onec.configs.yaml", now.onec, previous.onec, start, done_o, round);
    previous = now;
  }
  // The kills must have landed among writes, not only before the first.
  EXPECT_GT(writes, kRounds) << "writers barely started before being killed";
  std::cout << "[ figures ] " << killed_mid_run << " writers killed, " << writes << " completed writes\n";
}

TEST_F(Robust, ConcurrentWriterProcessesLoseNoUpdate) {
  constexpr int kWriters = 6;
  constexpr long kEach = 20;
  std::vector<robust::Writer> ws;
  for (int i = 0; i < kWriters; ++i)
    ws.push_back(robust::start_writer("distinct", files, i * 1000L, "w" + std::to_string(i), kEach));
  for (const auto& w : ws) {
    ASSERT_GT(w.pid, 0);
    robust::read_reports(w.reports);
    int status = 0;
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const core::SecretStore store(files.store(), "env");
  const auto names = store.list_names();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters * kEach));
  const auto servers = core::connector_config::load(files.connector())["servers"];
  EXPECT_EQ(servers.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(core::service_configs::list_onec_configs(files.onec_configs()).size(),
            static_cast<std::size_t>(kWriters * kEach));
  for (int i = 0; i < kWriters; ++i) {
    for (long k = 0; k < kEach; ++k) {
      const std::string name = "w" + std::to_string(i) + "-" + std::to_string(k);
      const auto rec = store.get(name);
      ASSERT_TRUE(rec) << name;
      EXPECT_EQ((*rec)["ib_password"], robust::password_of(i * 1000L + k));
      EXPECT_EQ(servers.value(name, ""), robust::address_of(i * 1000L + k));
    }
  }
}

}  // namespace

TEST(Temporaries, WhatKilledWritersLeftIsSweptOnceItIsOld) {
  // A writer killed between creating its temporary and renaming it leaves the
  // temporary behind; the next write of the same file removes it once it is
  // old, and leaves alone a young one (a write going on) and other files.
  TempDir dir;
  const fs::path target = dir / "connector.config.json";
  const auto make = [&](const std::string& name, std::chrono::hours age) {
    const fs::path p = dir / name;
    std::ofstream(p) << "partial";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  };
  const fs::path stale = make(".connector.config.json.123456.tmp", std::chrono::hours(2));
  const fs::path young = make(".connector.config.json.654321.tmp", std::chrono::hours(0));
  const fs::path other_file = make(".querydb.config.json.123456.tmp", std::chrono::hours(2));
  const fs::path not_ours = make(".connector.config.json.keep", std::chrono::hours(2));

  util::fs::write_file_atomic(target, "{}");
  EXPECT_EQ(util::fs::read_file(target), "{}");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other_file));
  EXPECT_TRUE(fs::exists(not_ours));
}
