// Stack skeleton, runtime context and the audit log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/audit.h"
#include "core/layout.h"
#include "core/runtime.h"
#include "support/support.h"
#include "util/log.h"

using nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

// Every path is a fixed subpath of root, and nothing touches the filesystem.
TEST(Layout, PathsDeriveFromTheRoot) {
  const core::Layout l{"/srv/stack"};
  EXPECT_EQ(l.server_dir("onec"), fs::path("/srv/stack/servers/onec"));
  EXPECT_EQ(l.config_source_dir("erp"), fs::path("/srv/stack/data/configs/erp"));
  EXPECT_EQ(l.secrets_file(), fs::path("/srv/stack/secrets/secrets.enc"));
  EXPECT_EQ(l.audit_log(), fs::path("/srv/stack/logs/audit.log"));
  EXPECT_EQ(l.querydb_config(), fs::path("/srv/stack/etc/querydb.config.json"));
}

// ensure creates the skeleton along with any missing parents, but not runtime_dir. It forces the
// secrets directory to 0700 on every run, so the chmod to 0755 is undone, and it keeps existing
// files.
TEST(Layout, EnsureCreatesTheSkeletonAndKeepsFiles) {
  TempDir dir;
  const core::Layout l{dir / "new/root"};
  l.ensure();
  for (const char* d : {"servers", "data/configs", "data/hbk", "data/backups", "data/extensions", "etc", "secrets", "logs"})
    EXPECT_TRUE(fs::is_directory(l.root / d)) << d;
  EXPECT_FALSE(fs::exists(l.runtime_dir()));
  struct stat st {};
  ASSERT_EQ(::stat(l.secrets_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_text(l.etc_dir() / "keep.txt", "keep");
  ::chmod(l.secrets_dir().c_str(), 0755);
  l.ensure();
  EXPECT_EQ(read_text(l.etc_dir() / "keep.txt"), "keep");
  ASSERT_EQ(::stat(l.secrets_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// init returns the same object that get_runtime later hands out. The secrets and audit paths come
// from the layout, and the logs directory is created during init.
TEST(Runtime, InitBuildsTheContext) {
  TempDir dir;
  config::Settings s;
  s.stack_root = (dir / "stack").string();
  s.secret_backend = "env";
  const auto& rt = core::init(s);
  EXPECT_EQ(&rt, &core::get_runtime());
  EXPECT_EQ(rt.layout.root, dir / "stack");
  EXPECT_EQ(rt.secrets.path, dir / "stack/secrets/secrets.enc");
  EXPECT_EQ(rt.secrets.backend, "env");
  EXPECT_EQ(rt.audit.path, dir / "stack/logs/audit.log");
  EXPECT_TRUE(fs::is_directory(dir / "stack/logs"));
}

// Masking goes by key name only, at any depth. A masked key's value becomes "***" whole, whether
// it is null, a number or a mapping. Strings inside lists, such as "ib_password", are left alone
// because they are values, not keys.
TEST(Audit, MaskingByKey) {
  const auto in = ordered_json::parse(R"({
    "name": "erp", "fields": ["ib_user", "ib_password"], "token": null, "passive": 1, "keyring": "x",
    "env": {"QV_ERP_PASS": "s3cret", "QV_ERP_USER": "u"},
    "list": [{"db_password": "p", "host": "h"}, "plain", ["pwd"]],
    "API_KEY": {"nested": "whole mapping replaced"}, "count": 3})");
  const auto out = core::mask_args(in);
  EXPECT_EQ(out, ordered_json::parse(R"({
    "name": "erp", "fields": ["ib_user", "ib_password"], "token": "***", "passive": "***", "keyring": "***",
    "env": {"QV_ERP_PASS": "***", "QV_ERP_USER": "u"},
    "list": [{"db_password": "***", "host": "h"}, "plain", ["pwd"]],
    "API_KEY": "***", "count": 3})"));
}

// Keys follow the order ts, tool, status, args, detail, with ", " and ": " separators. Non-ASCII
// text is written unescaped. Null args become {}, and an empty detail drops its key.
TEST(Audit, LineFormat) {
  EXPECT_EQ(core::audit_line("2026-12-16T08:01:02.345678+00:00", "set_profile",
                             ordered_json{{"name", "Бух"}, {"n", 1}, {"ok", true}, {"q", "a\"b\\c\n"}}, "ok", ""),
            R"({"ts": "2026-12-16T08:01:02.345678+00:00", "tool": "set_profile", "status": "ok", "args": {"name": "Бух", "n": 1, "ok": true, "q": "a\"b\\c\n"}})");
  EXPECT_EQ(core::audit_line("T", "delete_profile", nullptr, "noop", "dry-run"),
            R"({"ts": "T", "tool": "delete_profile", "status": "noop", "args": {}, "detail": "dry-run"})");
  // The fraction is optional in the pattern, so repeated samples also accept a timestamp written
  // without microseconds.
  const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(core::utc_timestamp(), ts)) << core::utc_timestamp();
}

// record recreates a deleted log directory and masks args before writing.
TEST(Audit, RecordsSurviveDeletedLogsAndNeverThrow) {
  TempDir dir;
  core::AuditLog log{dir / "logs/audit.log"};
  log.record("a");
  fs::remove_all(dir / "logs");
  log.record("b", {{"token", "t"}}, "error", "boom");
  const std::string text = read_text(dir / "logs/audit.log");
  EXPECT_NE(text.find(R"("tool": "b", "status": "error", "args": {"token": "***"}, "detail": "boom"})" "\n"),
            std::string::npos)
      << text;
  // An unwritable log loses the record silently.
  core::AuditLog blocked{dir / "file/audit.log"};
  write_text(dir / "file", "x");
  EXPECT_NO_THROW(blocked.record("c"));
}

// Four threads each write 50 records of about 20 KB. Every line must parse as JSON, so no record
// may be split by another, and 4 × 50 gives 200 lines.
TEST(Audit, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  core::AuditLog log{dir / "audit.log"};
  const std::string big(20000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.record("t" + std::to_string(t), {{"blob", big}});
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read_text(dir / "audit.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_TRUE(ordered_json::accept(line)) << line.substr(0, 80);
  }
  EXPECT_EQ(n, 200);
}

TEST(Log, LineFormat) {
  // The format is a timestamp with milliseconds after a comma, then the level name, then the
  // component under the program's logger prefix.
  const std::string line = util::log::format_line(util::log::Level::Info, "server", "hello");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO mcp-quorvel\.server: hello\n)")))
      << line;
}
