// The ibcmd runner: DBMS flags from a credential profile, masking, the
// program lookup and real runs of small programs standing in for ibcmd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/ibcmd.h"
#include "core/runtime.h"
#include "support/support.h"

namespace fs = std::filesystem;
namespace ib = core::ibcmd;
namespace onec = core::onec;
using core::Record;
using namespace testing_support;

namespace {

// This is a complete server profile. Both passwords contain spaces, which checks that each flag
// stays one token and that masking covers the whole value.
const Record kServer = {{"kind", "server"},      {"dbms", "PostgreSQL"},   {"db_host", "pg.local"},
                        {"db_name", "erp"},      {"db_user", "postgres"},  {"db_password", "db pass word"},
                        {"ref", "erp_ib"},       {"ib_user", "Admin"},     {"ib_password", "ib secret"}};

// It returns a copy of r with key set, or removed when value is nullopt. Because r is taken by
// value, kServer itself never changes.
Record with(Record r, const std::string& key, const std::optional<std::string>& value) {
  if (value)
    r[key] = *value;
  else
    r.erase(key);
  return r;
}

// It returns the message of a OneCError, or "(no error)" if f returns normally. Any other
// exception propagates and fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const onec::OneCError& e) {
    return e.what();
  }
  return "(no error)";
}

// The mode 0755 makes the script executable, so the runner can start it like a real program.
fs::path script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(DbmsArgs, FlagOrderAndOptions) {
  // Default order: dbms, server, user, password, database name, then --name from "ref". No ib
  // credentials are included by default.
  EXPECT_EQ(ib::dbms_args(kServer),
            (onec::Tokens{"--dbms=postgresql", "--database-server=pg.local", "--db-user=postgres",
                          "--database-password=db pass word", "--database-name=erp", "--name=erp_ib"}));
  // user_flag renames the user flag, and a non-empty data_dir appends --data. with_name=false
  // drops --name.
  EXPECT_EQ(ib::dbms_args(kServer, {.user_flag = "--database-user", .data_dir = "/d", .with_ib_auth = false,
                                    .with_name = false}),
            (onec::Tokens{"--dbms=postgresql", "--database-server=pg.local", "--database-user=postgres",
                          "--database-password=db pass word", "--database-name=erp", "--data=/d"}));
  // An empty data_dir adds nothing. with_ib_auth appends --user and --password after everything
  // else.
  EXPECT_EQ(ib::dbms_args(kServer, {.data_dir = "", .with_ib_auth = true}),
            (onec::Tokens{"--dbms=postgresql", "--database-server=pg.local", "--db-user=postgres",
                          "--database-password=db pass word", "--database-name=erp", "--name=erp_ib", "--user=Admin",
                          "--password=ib secret"}));
  // Absent passwords still give the flag, with nothing after '='; no ib_user, no ib flags at all.
  const auto bare = ib::dbms_args(with(with(with(kServer, "db_password", {}), "ib_password", {}), "ref", {}),
                                  {.with_ib_auth = true});
  // Index 3 is the database password slot in the default order.
  EXPECT_EQ(bare[3], "--database-password=");
  EXPECT_EQ(bare.back(), "--password=");
  EXPECT_EQ(bare[bare.size() - 2], "--user=Admin");
  // Without ib_user, no ib flags are emitted even though with_ib_auth is set, so --name stays
  // last.
  const auto no_user = ib::dbms_args(with(kServer, "ib_user", {}), {.with_ib_auth = true});
  EXPECT_EQ(no_user.back(), "--name=erp_ib");
}

TEST(DbmsArgs, DbmsTableAndMissingFields) {
  // Spellings are matched case-insensitively, and aliases such as "postgres" and "Oracle" map to
  // one flag value each.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"mssql", "mssqlserver"},   {"MSSQLServer", "mssqlserver"}, {"postgres", "postgresql"}, {"POSTGRESQL", "postgresql"},
      {"ibmdb2", "ibmdb2"},       {"Oracle", "oracledatabase"},  {"oracledatabase", "oracledatabase"}};
  for (const auto& [given, flag] : kinds) EXPECT_EQ(ib::dbms_args(with(kServer, "dbms", given))[0], "--dbms=" + flag);

  const std::string dbms_msg = "profile 'dbms' must be postgresql or mssql for ibcmd operations";
  // The DBMS kind is checked before any field.
  EXPECT_EQ(failure_of([] { ib::dbms_args(with(with(kServer, "dbms", "mysql"), "db_host", {})); }), dbms_msg);
  EXPECT_EQ(failure_of([] { ib::dbms_args(with(kServer, "dbms", {})); }), dbms_msg);
  // An empty value counts as missing. db_user is reported ahead of the empty db_name.
  EXPECT_EQ(failure_of([] { ib::dbms_args(with(with(kServer, "db_user", {}), "db_name", "")); }),
            "profile is missing 'db_user' (required for ibcmd)");
  // db_host is reported even though db_user and db_name are also missing, so the field order is
  // host, user, name.
  EXPECT_EQ(failure_of([] { ib::dbms_args(with(with(with(kServer, "db_user", {}), "db_name", {}), "db_host", "")); }),
            "profile is missing 'db_host' (required for ibcmd)");
  EXPECT_EQ(failure_of([] { ib::dbms_args(with(kServer, "db_name", {})); }),
            "profile is missing 'db_name' (required for ibcmd)");
}

TEST(Display, MasksTheThreeSecretFlagsWherePresent) {
  // Masking happens before quoting: "db pass word" becomes "***", which has no space and so is not
  // quoted. The masked flag is found even after a prefix. Tokens with a space are wrapped in
  // double quotes, but a tab alone does not trigger quoting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--database-password=db pass word", "--database-password=***"},
      {"--password=ib secret", "--password=***"},
      {"--db-password=x y", "--db-password=***"},
      {"--database-password=", "--database-password=***"},
      {"--user=Admin User", "\"--user=Admin User\""},
      {"--db-user=postgres", "--db-user=postgres"},
      {"prefix--password=abc", "prefix--password=***"},
      {"/opt/1C Platform/ibcmd", "\"/opt/1C Platform/ibcmd\""},
      {"tab\tonly", "tab\tonly"},
      {"say \"hi\"", "\"say \"hi\"\""},
  };
  for (const auto& [token, shown] : cases) EXPECT_EQ(ib::display({token}), shown) << token;
  // No part of either secret may appear anywhere in a full rendered line.
  const auto line = ib::display(ib::dbms_args(kServer, {.with_ib_auth = true}));
  for (const char* secret : {"db pass word", "ib secret", "secret"})
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(Run, DryRunShowsOutLastAndTouchesNothing) {
  TempDir dir;
  const fs::path log = dir / "logs/deep/op.log";
  // With execute=false nothing runs. The command still shows the masked arguments with "--out
  // <log>" appended last.
  const auto r = ib::run("/opt/1C Platform/ibcmd", {"infobase", "dump", "--database-password=p w", "/x.dt"}, log,
                         3600, false, std::string("/x.dt"));
  EXPECT_EQ(r.command, "\"/opt/1C Platform/ibcmd\" infobase dump --database-password=*** /x.dt --out " + log.string());
  EXPECT_EQ(r.as_dict(), (util::Doc{{"executed", false}, {"command", r.command}, {"dry_run", true}}));
  // A dry run does not create the log's parent directories.
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(Run, LogFileBeatsStreamsWhichFallBackInOrder) {
  TempDir dir;
  // Sees its arguments unchanged (the secret included) and writes them to the log.
  const auto prog = script(dir / "my ibcmd", R"(
log=""; prev=""
for a in "$@"; do [ "$prev" = "--out" ] && log="$a"; prev="$a"; done
case "$1" in
  logged) printf '%s|' "$@" > "$log"; echo out; echo err >&2; exit 0;;
  streams) echo "  "; echo "to stderr" >&2; exit 1;;
  stdout) echo " to stdout "; echo err >&2; exit 3;;
esac
)");
  const fs::path log = dir / "logs/op.log";
  auto r = ib::run(prog, {"logged", "--password=a b"}, log);
  EXPECT_TRUE(r.executed);
  EXPECT_EQ(r.success, true);
  // The log holds the arguments the script really received, including the unmasked password and
  // the appended --out. Only r.command is masked.
  EXPECT_EQ(r.log, "logged|--password=a b|--out|" + log.string() + "|");
  EXPECT_EQ(r.command, "\"" + prog.string() + "\" logged --password=*** --out " + log.string());

  // Stdout here is only spaces, so it counts as empty, and the trimmed stderr is taken instead.
  r = ib::run(prog, {"streams"}, log);  // blank stdout, no log file: stderr
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.success, false);
  EXPECT_EQ(r.log, "to stderr");
  // With no log path, stdout comes first, trimmed from " to stdout ".
  r = ib::run(prog, {"stdout"});  // no log named: stdout first
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.log, "to stdout");
  EXPECT_EQ(r.as_dict()["returncode"], 3);
}

TEST(Run, MissingProgramAndTimeOutRaise) {
  TempDir dir;
  // The check that the program exists happens before any attempt to run it.
  EXPECT_EQ(failure_of([&] { ib::run(dir / "nowhere/ibcmd", {"infobase", "dump"}); }),
            "ibcmd not found: " + (dir / "nowhere/ibcmd").string());
  const auto slow = script(dir / "ibcmd", "sleep 30\n");
  // The scale shortens the real wait while the message still reports the nominal 2 s. It is reset
  // right away so later tests keep full timeouts.
  onec::set_timeout_scale(0.05);
  EXPECT_EQ(failure_of([&] { ib::run(slow, {"infobase", "dump"}, std::nullopt, 2); }), "ibcmd timed out after 2s");
  onec::set_timeout_scale(1.0);
}

TEST(ResolveIbcmd, NewestOrMatchingBuildWithIbcmd) {
  TempDir dir;
  install_sim_build(dir / "platforms", "8.3.24.1467");
  // This newer build has only 1cv8 and rac, with no ibcmd.
  const auto client_only = install_sim_build(dir / "platforms", "8.3.25.1", {"1cv8", "rac"});
  config::Settings s;
  s.stack_root = (dir / "stack").string();
  s.secret_backend = "env";
  s.platform_roots = {(dir / "platforms").string()};
  core::init(s);

  // The prefix "8.3.24" selects 8.3.24.1467 even though a newer build is installed.
  const auto r = ib::resolve_ibcmd("8.3.24");
  EXPECT_EQ(r.build.version, "8.3.24.1467");
  EXPECT_EQ(r.ibcmd, dir / "platforms/8.3.24.1467/ibcmd");
  // With no version, the newest build is chosen. It lacks ibcmd, so the call fails instead of
  // falling back to the older build that has it.
  EXPECT_EQ(failure_of([] { ib::resolve_ibcmd(); }),
            "ibcmd not found in " + client_only.string() +
                " — the 1C server components are not installed on this host (client-only install). Server operations "
                "require ibcmd; install the server distribution or use a host that has it.");
  EXPECT_EQ(failure_of([] { ib::resolve_ibcmd("9.9"); }), "no installed 1C platform found matching '9.9'");
}
