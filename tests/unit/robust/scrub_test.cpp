// Value scrubbing: the replacement itself, the runtime's store and connector
// file followed as they change, and every way text leaves the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/fernet.h"
#include "core/onec_cli.h"
#include "core/runtime.h"
#include "core/scrub.h"
#include "support/support.h"
#include "support/tools.h"
#include "tools/_common.h"
#include "util/log.h"

namespace fs = std::filesystem;
namespace scrub = core::scrub;
using nlohmann::ordered_json;
using namespace testing_support;

namespace {

TEST(Values, ReplacementTable) {
  struct Case {
    std::vector<std::string> secrets;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"hunter22"}, "pw=hunter22; again hunter22", "pw=***; again ***"},
      {{"hunter22"}, "nothing here", "nothing here"},
      // a value inside a word is still a secret
      {{"pass"}, "password", "***word"},
      // overlapping values leave no fragment of either
      {{"abcdef", "cdefgh"}, "xabcdefghy", "x***y"},
      // one value inside another, either order
      {{"secret", "topsecret99"}, "[topsecret99] [secret]", "[***] [***]"},
      {{"topsecret99", "secret"}, "[topsecret99]", "[***]"},
      // adjacent occurrences merge into one mask
      {{"abab"}, "abababab", "***"},
      // too short to scrub: one to three characters, counted as characters
      {{"a", "ab", "abc"}, "a ab abc", "a ab abc"},
      {{"пар", "пароль"}, "мой пароль, пар", "мой ***, пар"},
      // multibyte values are found whole and what surrounds them stays valid
      {{"Пароль-№1"}, "вход: Пароль-№1.", "вход: ***."},
      {{"密码密码"}, "x密码密码y密码", "x***y密码"},
      // duplicates and empty values change nothing
      {{"", "same", "same"}, "same/same", "***/***"},
  };
  for (const auto& c : cases) {
    const scrub::Values v(c.secrets);
    std::string s = c.in;
    EXPECT_EQ(v.apply(s), c.want != c.in) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(Values, DocumentStringsAndKeysAtAnyDepth) {
  const scrub::Values v({"s3cr3t-value"});
  ordered_json doc = {{"status", "ok"},
                      {"log", "line one\nuser Admin pwd s3cr3t-value\n"},
                      {"steps", {{{"out", "s3cr3t-value"}, {"n", 3}}}},
                      {"key s3cr3t-value", true},
                      {"tail", "kept"}};
  EXPECT_TRUE(v.apply(doc));
  EXPECT_EQ(doc.dump().find("s3cr3t-value"), std::string::npos) << doc.dump();
  EXPECT_EQ(doc["log"], "line one\nuser Admin pwd ***\n");
  EXPECT_EQ(doc["steps"][0]["out"], "***");
  EXPECT_EQ(doc["steps"][0]["n"], 3);
  // member order survives the rebuilt key
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "log", "steps", "key ***", "tail"}));
  ordered_json clean = {{"a", "b"}};
  EXPECT_FALSE(v.apply(clean));
}

// The change notices behind the scrubber: quiet means no look at the files,
// and every way a watched file can change is noticed, including a directory
// that does not exist yet and a write through another link to the file.
TEST(ChangeWatch, NoticesEveryKindOfChangeAndNothingElse) {
  TempDir dir;
  const fs::path store = dir / "secrets" / "store.enc";  // its directory comes later
  const fs::path other = dir / "conn" / "connector.json";
  fs::create_directories(other.parent_path());
  fs::create_directories(dir / "elsewhere");
  scrub::detail::ChangeWatch watch({store, other});
  EXPECT_TRUE(watch.maybe_changed()) << "the first ask";
  EXPECT_FALSE(watch.maybe_changed());

  const auto settle = [&] {
    // Anything may answer yes more than once; it must fall quiet again.
    for (int i = 0; i < 3 && watch.maybe_changed(); ++i) {
    }
    return !watch.maybe_changed();
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"directory created", [&] { fs::create_directories(store.parent_path()); }},
      {"file created", [&] { write_text(store, "one"); }},
      {"written in place", [&] {
         std::ofstream(store, std::ios::app) << "two";
       }},
      {"replaced by rename", [&] {
         write_text(dir / "secrets" / "tmp", "three");
         fs::rename(dir / "secrets" / "tmp", store);
       }},
      {"written through a link elsewhere", [&] {
         fs::create_hard_link(store, dir / "elsewhere" / "link");
         ASSERT_TRUE(settle());
         std::ofstream(dir / "elsewhere" / "link", std::ios::app) << "four";
       }},
      {"mode changed", [&] { fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write); }},
      {"second file created", [&] { write_text(other, "{}"); }},
      {"file removed", [&] { fs::remove(store); }},
      {"directory removed", [&] { fs::remove_all(store.parent_path()); }},
      {"directory made again with the file", [&] { write_text(store, "five"); }},
  };
  for (const auto& [what, change] : changes) {
    ASSERT_TRUE(settle()) << "before: " << what;
    change();
    EXPECT_TRUE(watch.maybe_changed()) << what;
  }
  ASSERT_TRUE(settle());
  // Files next to the watched ones may cost a look; files elsewhere do not.
  write_text(dir / "elsewhere" / "unrelated", "x");
  EXPECT_FALSE(watch.maybe_changed());
}

// Captures what this process writes to standard error while alive.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : path_(file) {
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    return read_text(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

class Scrubbing : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path stack = dir / "stack";
  const core::Runtime* rt = nullptr;

  void SetUp() override {
    ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1);
    config::Settings s;
    s.stack_root = stack.string();
    s.secret_backend = "env";
    s.platform_roots = {(dir / "platforms").string()};
    rt = &core::init(s);
  }
  void TearDown() override { ::unsetenv("QUORVEL_SIM_ECHO_ARGS"); }

  void set_connector_token(const std::string& token) {
    write_text(rt->layout.connector_config(), ordered_json{{"servers", ordered_json::object()}, {"token", token}}.dump(2));
  }
};

TEST_F(Scrubbing, FollowsTheStoreAndTheConnectorFileAsTheyChange) {
  // Before anything is stored, only the store key from the environment.
  EXPECT_EQ(scrub::current()->size(), 1u);
  EXPECT_EQ(scrub::text(std::string("key=") + std::getenv("MCP_QUORVEL_KEY")), "key=***");
  EXPECT_EQ(scrub::text("first-pass-1 / db-pass-2"), "first-pass-1 / db-pass-2");

  rt->secrets.set("a", {{"ib_user", "Admin"}, {"ib_password", "first-pass-1"}, {"note", "plain-note"}});
  rt->secrets.set("b", {{"db_password", "db-pass-2"}, {"cluster_password", "cl-pass-3"}, {"kind", "file"}});
  EXPECT_EQ(scrub::text("first-pass-1 / db-pass-2 / cl-pass-3 / plain-note / Admin"),
            "*** / *** / *** / plain-note / Admin");

  // A changed password is picked up at once; the replaced one is no longer stored.
  rt->secrets.set("a", {{"ib_password", "second-pass-1"}});
  EXPECT_EQ(scrub::text("first-pass-1 second-pass-1"), "first-pass-1 ***");
  rt->secrets.remove("b");
  EXPECT_EQ(scrub::text("db-pass-2"), "db-pass-2");

  set_connector_token("tok-CONNECTOR-42");
  EXPECT_EQ(scrub::text("Bearer tok-CONNECTOR-42"), "Bearer ***");
  set_connector_token("tok-CONNECTOR-43");
  EXPECT_EQ(scrub::text("tok-CONNECTOR-42 tok-CONNECTOR-43"), "tok-CONNECTOR-42 ***");
  // A broken connector file drops its token rather than failing every answer.
  write_text(rt->layout.connector_config(), "{not json");
  EXPECT_EQ(scrub::text("tok-CONNECTOR-43 second-pass-1"), "tok-CONNECTOR-43 ***");

  // Nothing is re-read while nothing changed: the same values object comes back.
  EXPECT_EQ(scrub::current().get(), scrub::current().get());
}

TEST_F(Scrubbing, SettledTellsWhenTheNextLookReadsTheFilesAndLosesNoChange) {
  scrub::current();
  EXPECT_TRUE(scrub::settled());
  rt->secrets.set("a", {{"ib_password", "settle-pass-1"}});
  // Noticed once, it stays noticed until someone looks at the files.
  EXPECT_FALSE(scrub::settled());
  EXPECT_FALSE(scrub::settled());
  EXPECT_EQ(scrub::text("settle-pass-1"), "***");
  EXPECT_TRUE(scrub::settled());
  // Another file beside the store is no change of the store.
  write_text(rt->layout.secrets_file().parent_path() / "other.txt", "x");
  EXPECT_TRUE(scrub::settled());
}

TEST_F(Scrubbing, OneLookReadsTheNoticesOnceAndLosesNoChangeItNoticed) {
  rt->secrets.set("a", {{"ib_password", "look-pass-1"}});
  {
    scrub::OneLook look;
    EXPECT_EQ(scrub::text("look-pass-1"), "***");  // made before the look: seen
    rt->secrets.set("b", {{"ib_password", "look-pass-2"}});
    // Later looks on this thread rely on the first one...
    EXPECT_EQ(scrub::text("look-pass-2"), "look-pass-2");
    EXPECT_TRUE(scrub::settled());
    // ...while another thread reads the notices, and what it reads serves all.
    std::thread([] { EXPECT_EQ(scrub::text("look-pass-2"), "***"); }).join();
    EXPECT_EQ(scrub::text("look-pass-2"), "***");
  }
  rt->secrets.set("c", {{"ib_password", "look-pass-3"}});
  EXPECT_EQ(scrub::text("look-pass-3"), "***");  // after it, every look reads
  {
    // A change the first look notices in settled() is re-read before the
    // next answer, look taken or not.
    scrub::OneLook look;
    rt->secrets.set("d", {{"ib_password", "look-pass-4"}});
    EXPECT_FALSE(scrub::settled());
    EXPECT_FALSE(scrub::settled());
    EXPECT_EQ(scrub::text("look-pass-4"), "***");
    EXPECT_TRUE(scrub::settled());
  }
}

TEST_F(Scrubbing, ThreadsLookingAllAtOnceEachSeeEveryChangeMadeBeforeTheirLook) {
  // Readers race each other's looks while the store keeps changing; each one
  // notes the last change finished before its call, and the values it gets
  // must hide that change's password.
  const auto password = [](int round) { return "race-pass-" + std::to_string(round); };
  std::atomic<int> finished{-1};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const int round = finished.load();
        const auto values = scrub::current();
        if (round >= 0 && values->applied(password(round)) != "***") ++stale;
        ++checks;
      }
    });
  for (int round = 0; round < 40; ++round) {
    rt->secrets.set("p" + std::to_string(round), {{"ib_password", password(round)}});
    finished = round;
    // Let the readers answer from the quiet path for a while before the next change.
    const long seen = checks.load();
    while (checks.load() < seen + 200) std::this_thread::yield();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0) << "of " << checks.load() << " looks";
}

TEST_F(Scrubbing, AStoreThatCannotBeDecryptedKeepsTheValuesReadLast) {
  rt->secrets.set("a", {{"ib_password", "kept-pass-1"}});
  EXPECT_EQ(scrub::text("kept-pass-1"), "***");
  write_text(rt->layout.secrets_file(), "garbage that is no token");
  EXPECT_EQ(scrub::text("kept-pass-1"), "***");
}

TEST_F(Scrubbing, LogLinesAndAuditRecords) {
  rt->secrets.set("a", {{"ib_password", "log-pass-77"}});
  StderrCapture capture(dir / "stderr.txt");
  util::log::info("test", "child said: {}", "login with log-pass-77 failed");
  const std::string err = capture.finish();
  EXPECT_NE(err.find("child said: login with *** failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("log-pass-77"), std::string::npos) << err;

  rt->audit.record("run_shell", {{"command", "mysql -plog-pass-77"}}, "error", "exit 1: log-pass-77 rejected");
  const std::string audit = read_text(rt->layout.audit_log());
  EXPECT_EQ(audit.find("log-pass-77"), std::string::npos) << audit;
  const auto rec = ordered_json::parse(audit.substr(0, audit.find('\n')));
  EXPECT_EQ(rec["args"]["command"], "mysql -p***");
  EXPECT_EQ(rec["detail"], "exit 1: *** rejected");
}

TEST_F(Scrubbing, ToolAnswersProgressAndFailures) {
  rt->secrets.set("a", {{"ib_password", "tool-pass-9"}});
  // A registered tool echoing the secret: the answer, its text and the audit
  // record all come out clean.
  const auto c = call_tool("run_shell", {{"command", "echo 'tool-pass-9'; echo \"x=tool-pass-9\" >&2"}, {"execute", true}});
  ASSERT_FALSE(c.refused) << c.refusal;
  EXPECT_EQ(c.result.text.find("tool-pass-9"), std::string::npos) << c.result.text;
  EXPECT_EQ(c.result.structured.dump().find("tool-pass-9"), std::string::npos);
  EXPECT_NE(c.result.text.find("***"), std::string::npos) << c.result.text;
  EXPECT_EQ(read_text(rt->layout.audit_log()).find("tool-pass-9"), std::string::npos);

  // The wrapper every registered tool gets: messages thrown and progress.
  std::vector<std::string> progress;
  mcp::Tool raw{"t", "", {}, {}, [](const mcp::Args&, mcp::CallContext& ctx) -> mcp::ToolResult {
                  ctx.progress(1, 2, "connecting as tool-pass-9");
                  throw std::runtime_error("login failed for password tool-pass-9");
                }};
  const mcp::Tool wrapped = tools::scrubbed(raw);
  mcp::CallContext ctx;
  ctx.progress_sink = [&](double, std::optional<double>, const std::string& m) { progress.push_back(m); };
  try {
    wrapped.handler(mcp::Args{}, ctx);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "login failed for password ***");
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"connecting as ***"}));

  // An error without a secret keeps its own kind.
  const mcp::Tool typed = tools::scrubbed(mcp::Tool{
      "u", "", {}, {}, [](const mcp::Args&, mcp::CallContext&) -> mcp::ToolResult { throw std::out_of_range("x"); }});
  mcp::CallContext ctx2;
  EXPECT_THROW(typed.handler(mcp::Args{}, ctx2), std::out_of_range);

  // A shared answer is cleaned in a copy of its own; the shared one stays.
  const auto made = mcp::make_answer({"note: tool-pass-9\n", ordered_json{{"note", "tool-pass-9"}}, false});
  const mcp::Tool fixed = tools::scrubbed(mcp::Tool{
      "v", "", {}, {}, [&](const mcp::Args&, mcp::CallContext&) { return mcp::ToolResult{{}, nullptr, false, made}; }});
  const auto clean = fixed.handler(mcp::Args{}, ctx2);
  EXPECT_EQ(clean.made, nullptr);
  EXPECT_EQ(clean.structured["note"], "***");
  EXPECT_EQ(clean.text.find("tool-pass-9"), std::string::npos) << clean.text;
  EXPECT_EQ(made->result.structured["note"], "tool-pass-9");
}

TEST_F(Scrubbing, PlatformEchoingItsCommandLine) {
  const fs::path calls = dir / "calls.jsonl";
  install_sim_build(dir / "platforms", "8.3.24.1467");
  const fs::path ib = dir / "ib";
  const auto created = run_program({(dir / "platforms/8.3.24.1467/1cv8").string(), "CREATEINFOBASE",
                                    core::onec::file_conn_string(ib.string()), "/DisableStartupDialogs",
                                    "/DisableStartupMessages", "/Out", (dir / "create.log").string()});
  ASSERT_EQ(created.status, 0) << created.err;
  rt->secrets.set("demo", {{"kind", "file"}, {"file", ib.string()}, {"ib_user", "Admin"}, {"ib_password", "echo-pass-5"}});
  ::setenv("QUORVEL_SIM_ECHO_ARGS", "1", 1);
  ::setenv("QUORVEL_SIM_RECORD", calls.c_str(), 1);
  const auto c = call_tool("check_config", {{"profile", "demo"}});
  ::unsetenv("QUORVEL_SIM_RECORD");
  ASSERT_FALSE(c.refused) << c.refusal;
  // The password did reach the program, and its echo came back hidden.
  EXPECT_NE(read_text(calls).find("echo-pass-5"), std::string::npos);
  const std::string log = c.doc["log"].get<std::string>();
  EXPECT_NE(log.find("command line:"), std::string::npos) << log;
  EXPECT_NE(log.find("/P***"), std::string::npos) << log;
  EXPECT_EQ(c.result.text.find("echo-pass-5"), std::string::npos) << c.result.text;
  // ... and the log file kept under the stack root holds it no more.
  for (const auto& e : fs::recursive_directory_iterator(stack / "logs")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_text(e.path()).find("echo-pass-5"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
