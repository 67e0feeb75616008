// Building, masking and reading 1cv8 command lines.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "core/onec_cli.h"
#include "core/runtime.h"
#include "support/support.h"

namespace onec = core::onec;
using core::Record;
using namespace testing_support;

namespace {
// Builds an install whose thick client is the given path, with bin_dir as its parent and a fixed
// version. Callers that need no thick client reset .thick afterwards.
core::platform::PlatformInstall build_at(const std::string& thick) {
  core::platform::PlatformInstall b;
  b.version = "8.3.24.1467";
  b.bin_dir = std::filesystem::path(thick).parent_path();
  b.thick = thick;
  return b;
}
}  // namespace

// Fixes the full designer command. It runs connection, user and masked password, then two
// startup-suppressing flags, the caller's tokens, and /Out with the log path. The final false
// makes it a dry run, so nothing starts.
TEST(CommandLine, WorkedExampleCharacterForCharacter) {
  const Record profile = {{"kind", "file"}, {"file", "/srv/ib/demo"}, {"ib_user", "Admin"}, {"ib_password", "s3cr3t"}};
  const auto r = onec::run_designer(build_at("/opt/1cv8/x86_64/8.3.24.1467/1cv8"), profile,
                                    {"/CheckConfig", "-ConfigLogIntegrity"},
                                    "/srv/stack/logs/check_config-20250101-120000.log", 600, false);
  EXPECT_EQ(r.command,
            "/opt/1cv8/x86_64/8.3.24.1467/1cv8 DESIGNER /F /srv/ib/demo /NAdmin /P*** /DisableStartupDialogs "
            "/DisableStartupMessages /CheckConfig -ConfigLogIntegrity /Out "
            "/srv/stack/logs/check_config-20250101-120000.log");
  // A dry run's dict has executed false, dry_run true and the same masked command.
  EXPECT_EQ(r.as_dict(), util::Doc::parse(R"({"executed": false, "command": ")" + r.command + R"(", "dry_run": true})"));
}

// "/P" followed by more text is masked, except "/Proxy..." and a bare "/P". DBPwd and SPwd values
// are masked only in that letter case. A token holding a space or tab is wrapped in double quotes.
TEST(CommandLine, MaskingAndQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Psecret", "/P***"},
      {"/P", "/P"},
      {"/Proxy", "/Proxy"},
      {"/ProxySrv host", "\"/ProxySrv host\""},
      {"/Projects/ib", "/P***"},
      {"/F", "/F"},
      {"Srvr=\"h\";Ref=\"r\";DBPwd=\"p w\";SPwd=\"x\";", "Srvr=\"h\";Ref=\"r\";DBPwd=\"***\";SPwd=\"***\";"},
      {"dbpwd=\"kept\"", "dbpwd=\"kept\""},
      {"C:\\Program Files\\1cv8\\bin\\1cv8.exe", "\"C:\\Program Files\\1cv8\\bin\\1cv8.exe\""},
      {"tab\there", "\"tab\there\""},
      {"/CStartFeaturePath=a b;x", "\"/CStartFeaturePath=a b;x\""},
  };
  for (const auto& [token, shown] : cases) EXPECT_EQ(onec::display({token}), shown) << token;
}

TEST(CommandLine, ConnectionAndAuthArguments) {
  // A server connection joins srvr and ref with "/".
  EXPECT_EQ(onec::connection_args({{"kind", "server"}, {"srvr", "h:1541"}, {"ref", "erp"}}),
            (onec::Tokens{"/S", "h:1541/erp"}));
  // A password without a user adds no tokens; a user without a password gives "/Nu" and a bare
  // "/P".
  EXPECT_EQ(onec::auth_args({{"ib_password", "x"}}), onec::Tokens{});
  EXPECT_EQ(onec::auth_args({{"ib_user", "u"}}), (onec::Tokens{"/Nu", "/P"}));
  const std::vector<std::pair<Record, std::string>> bad = {
      {{{"kind", "file"}}, "profile kind=file requires a 'file' path"},
      {{{"kind", "server"}, {"srvr", "h"}}, "profile kind=server requires 'srvr' and 'ref'"},
      {{{"kind", "cloud"}}, "profile 'kind' must be 'file' or 'server', got 'cloud'"},
  };
  // Each bad profile must throw OneCError with exactly its message; ADD_FAILURE catches a call
  // that returns instead.
  for (const auto& [profile, message] : bad) {
    try {
      onec::connection_args(profile);
      ADD_FAILURE() << message;
    } catch (const onec::OneCError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  const Record no_user = {{"kind", "file"}, {"file", "/ib"}};
  auto thickless = build_at("/x/1cv8");
  thickless.thick.reset();
  // With no thick client, run_designer throws even as a dry run.
  EXPECT_THROW(onec::run_designer(thickless, no_user, {"/CheckConfig"}, "/l", 600, false), onec::OneCError);
  // An empty fourth argument adds /AddToList and std::nullopt leaves it out. The connection string
  // stays a single token.
  EXPECT_EQ(onec::run_createinfobase(build_at("/x/1cv8"), "File=\"/a\";", "/l", "", 600, false).command,
            "/x/1cv8 CREATEINFOBASE File=\"/a\"; /AddToList /DisableStartupDialogs /DisableStartupMessages /Out /l");
  EXPECT_EQ(onec::run_createinfobase(build_at("/x/1cv8"), "F", "/l", std::nullopt, 600, false).command,
            "/x/1cv8 CREATEINFOBASE F /DisableStartupDialogs /DisableStartupMessages /Out /l");
  EXPECT_EQ(onec::file_conn_string("/srv/ib"), "File=\"/srv/ib\";Locale=\"ru_RU\";");
}

TEST(CommandLine, Slugify) {
  // Spaces, slashes and backslashes become dashes, and dots at the ends are trimmed. Non-ASCII
  // letters are dropped, so "Бухгалтерия" leaves nothing and falls back to "config", while
  // "Зарплата 3.0" keeps only "3.0".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Acme Prod  ", "acme-prod"}, {"a - b", "a---b"}, {"..x..", "x"}, {"", "config"},
      {"Бухгалтерия", "config"},     {"ERP_2.0", "erp_2.0"}, {"a//b\\c", "a-b-c"}, {"Зарплата 3.0", "3.0"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(onec::slugify(in), out) << in;
  // The timestamp is eight digits, a dash and six digits.
  EXPECT_TRUE(std::regex_match(onec::timestamp(), std::regex(R"(\d{8}-\d{6})")));
}

TEST(CommandLine, LogNamesAreNeverSharedByTwoRuns) {
  // Runs of one operation within the same second, side by side or one after
  // another, each get a log of their own; the first keeps the plain name.
  TempDir dir;
  config::Settings s;
  s.stack_root = (dir / "stack").string();
  s.secret_backend = "env";
  const auto& rt = core::init(s);
  // The odd indexes ask for check_config and the even ones for dump_config: eight runs of each,
  // raced on 16 threads.
  std::vector<std::filesystem::path> names(16);
  std::string first_second, last_second;
  // The whole batch is repeated until the timestamp is the same before and after, so the expected
  // names below can be built from first_second.
  do {
    first_second = onec::timestamp();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < names.size(); ++i)
      threads.emplace_back([&, i] { names[i] = onec::log_path(rt, i % 2 ? "check_config" : "dump_config"); });
    for (auto& t : threads) t.join();
    last_second = onec::timestamp();
  } while (first_second != last_second);  // the test wants one second throughout
  const std::set<std::filesystem::path> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  // Eight check_config runs in one second give the plain name plus seven suffixed ones, the last
  // being "-8".
  EXPECT_EQ(distinct.count(rt.layout.logs_dir() / ("check_config-" + first_second + ".log")), 1u);
  EXPECT_EQ(distinct.count(rt.layout.logs_dir() / ("check_config-" + first_second + "-8.log")), 1u);
  for (const auto& n : names) EXPECT_EQ(n.parent_path(), rt.layout.logs_dir());

  // A log already on disk under the plain name (another process's, or one
  // from before a clock change) is not overwritten.
  std::filesystem::path taken;
  // A file is planted under the plain name, and log_path must then skip to "-2". The check only
  // counts if the second did not change meanwhile; otherwise the loop retries.
  do {
    first_second = onec::timestamp();
    taken = rt.layout.logs_dir() / ("backup-" + first_second + ".log");
    std::filesystem::create_directories(taken.parent_path());
    // The temporary stream closes at the end of the statement, so the file exists before log_path
    // looks.
    std::ofstream(taken) << "earlier run";
    const auto next = onec::log_path(rt, "backup");
    last_second = onec::timestamp();
    if (first_second == last_second) {
      EXPECT_EQ(next, rt.layout.logs_dir() / ("backup-" + first_second + "-2.log"));
    }
  } while (first_second != last_second);
}

// decode_log must turn UTF-8 with or without a BOM, code page 1251 and BOM-marked UTF-16 of either
// byte order into the same text. It must also change CRLF and a bare CR to LF and drop trailing
// newlines.
TEST(CommandLine, LogsAreDecodedInEveryEncoding) {
  const std::string text = "Проверка завершена\r\nOK";
  const std::string want = "Проверка завершена\nOK";
  const std::string cp1251 = "\xCF\xF0\xEE\xE2\xE5\xF0\xEA\xE0 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xE0\r\nOK";
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
  // Each code point is split into two bytes, which works only because every character here lies in
  // the BMP.
  for (char32_t c : std::u32string(U"Проверка завершена\r\nOK")) {
    utf16le += static_cast<char>(c & 0xFF);
    utf16le += static_cast<char>(c >> 8);
    utf16be += static_cast<char>(c >> 8);
    utf16be += static_cast<char>(c & 0xFF);
  }
  EXPECT_EQ(onec::decode_log(text), want);
  EXPECT_EQ(onec::decode_log("\xEF\xBB\xBF" + text + "\n\n"), want);
  EXPECT_EQ(onec::decode_log(cp1251), want);
  EXPECT_EQ(onec::decode_log(utf16le), want);
  EXPECT_EQ(onec::decode_log(utf16be), want);
  EXPECT_EQ(onec::decode_log("a\rb"), "a\nb");
  // 0x98 is the one byte 1251 leaves unmapped: then replacement characters.
  EXPECT_EQ(onec::decode_log("x\x98y"), "x\xEF\xBF\xBDy");
  // A missing file reads as an empty string rather than throwing.
  EXPECT_EQ(onec::read_log("/nonexistent/log"), "");
}
