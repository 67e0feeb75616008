// The platform simulator keeps the command-line contract the tools rely on:
// exact forms accepted, anything else refused, state that round-trips.
#include <gtest/gtest.h>

#include <tuple>

#include "support/support.h"

using namespace testing_support;

namespace {

struct Sim {
  TempDir dir;
  std::string bin = (install_sim_build(dir.path(), "8.3.24.1467") / "1cv8").string();
  std::string ib(const std::string& name) const { return (dir / name).string(); }

  ProcResult designer(const std::string& ib_dir, std::vector<std::string> batch,
                      const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> argv = {bin, "DESIGNER", "/F", ib_dir, "/NAdmin", "/Ppw", "/DisableStartupDialogs",
                                     "/DisableStartupMessages"};
    argv.insert(argv.end(), batch.begin(), batch.end());
    argv.push_back("/Out");
    argv.push_back((dir / "op.log").string());
    return run_program(argv, "", env);
  }
  ProcResult create(const std::string& ib_dir) const {
    return run_program({bin, "CREATEINFOBASE", "File=\"" + ib_dir + "\";Locale=\"ru_RU\";", "/DisableStartupDialogs",
                        "/DisableStartupMessages", "/Out", (dir / "create.log").string()});
  }
  std::string log() const { return read_text(dir / "op.log"); }
};

}  // namespace

TEST(Simulator, BackupRestoreAndExtensionsRoundTrip) {
  Sim s;
  ASSERT_EQ(s.create(s.ib("a")).status, 0);
  write_text(s.dir / "ext.cfe", "extension body");
  ASSERT_EQ(s.designer(s.ib("a"), {"/LoadCfg", (s.dir / "ext.cfe").string(), "-Extension", "Ext1"}).status, 0);
  ASSERT_EQ(s.designer(s.ib("a"), {"/DumpIB", (s.dir / "a.dt").string()}).status, 0);
  ASSERT_EQ(s.create(s.ib("b")).status, 0);
  ASSERT_EQ(s.designer(s.ib("b"), {"/RestoreIB", (s.dir / "a.dt").string()}).status, 0);
  ASSERT_EQ(s.designer(s.ib("b"), {"/DumpDBCfgList", "-AllExtensions"}).status, 0);
  EXPECT_EQ(s.log(), "Ext1\n\n");
  ASSERT_EQ(s.designer(s.ib("b"), {"/DeleteCfg", "-Extension", "Ext1"}).status, 0);
  ASSERT_EQ(s.designer(s.ib("b"), {"/DumpDBCfgList", "-AllExtensions"}).status, 0);
  EXPECT_EQ(s.log(), "");
  EXPECT_EQ(s.designer(s.ib("b"), {"/DeleteCfg", "-Extension", "Ext1"}).status, 1);
  EXPECT_NE(s.log().find("Extension not found: Ext1"), std::string::npos);
}

TEST(Simulator, RefusesMalformedCommandLines) {
  Sim s;
  ASSERT_EQ(s.create(s.ib("a")).status, 0);
  const std::vector<std::vector<std::string>> bad = {
      {s.bin},
      {s.bin, "DESIGNER", "/F", s.ib("a"), "/DisableStartupDialogs", "/DumpIB", "x.dt", "/Out", "l"},
      {s.bin, "DESIGNER", "/F", s.ib("a"), "/DisableStartupDialogs", "/DisableStartupMessages", "/Bogus", "/Out", "l"},
      {s.bin, "DESIGNER", "/F", s.ib("a"), "/Ppw", "/DisableStartupDialogs", "/DisableStartupMessages", "/CheckConfig"},
      {s.bin, "DESIGNER", "/F", s.ib("a"), "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList", "/Out", "l"},
      {s.bin, "DESIGNER", "/F", s.ib("a"), "/DisableStartupDialogs", "/DisableStartupMessages", "/CheckConfig", "/Out", "l", "-x"},
      {s.bin, "ENTERPRISE", "/F", s.ib("a"), "/DisableStartupDialogs", "/DisableStartupMessages"},
      {s.bin, "CREATEINFOBASE", "File=x", "/DisableStartupDialogs", "/DisableStartupMessages", "/Out", "l"},
  };
  for (const auto& argv : bad) EXPECT_EQ(run_program(argv).status, 2) << argv.size();
}

TEST(Simulator, SwitchesChangeEncodingOutputAndOutcome) {
  Sim s;
  ASSERT_EQ(s.create(s.ib("a")).status, 0);
  s.designer(s.ib("a"), {"/CheckConfig", "-ConfigLogIntegrity"}, {{"QUORVEL_SIM_LOG_ENCODING", "cp1251"}});
  EXPECT_EQ(static_cast<unsigned char>(s.log()[0]), 0xCF);  // "П" in Windows-1251
  s.designer(s.ib("a"), {"/CheckConfig", "-ConfigLogIntegrity"}, {{"QUORVEL_SIM_LOG_ENCODING", "utf-16"}});
  EXPECT_EQ(s.log().substr(0, 2), "\xFF\xFE");
  std::filesystem::remove(s.dir / "op.log");
  const auto err = s.designer(s.ib("a"), {"/CheckConfig"}, {{"QUORVEL_SIM_OUTPUT", "stderr"}});
  EXPECT_FALSE(std::filesystem::exists(s.dir / "op.log"));
  EXPECT_NE(err.err.find("Ошибок не обнаружено"), std::string::npos);
  EXPECT_EQ(s.designer(s.ib("a"), {"/CheckConfig"}, {{"QUORVEL_SIM_EXIT", "7"}}).status, 7);
  EXPECT_EQ(s.designer(s.ib("a"), {"/CheckConfig"}, {{"QUORVEL_SIM_USER_PASSWORD", "Admin:other"}}).status, 1);
  EXPECT_EQ(s.designer(s.ib("a"), {"/DumpIB", (s.dir / "x.dt").string()}, {{"QUORVEL_SIM_FAIL_ON", "/DumpIB"}}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(s.dir / "x.dt"));
}

namespace {

// ibcmd against databases kept under a state directory.
struct IbcmdSim {
  TempDir dir;
  std::string bin = (install_sim_build(dir.path(), "8.3.24.1467") / "ibcmd").string();
  std::map<std::string, std::string> env = {{"QUORVEL_SIM_STATE", (dir / "state").string()}};

  static std::vector<std::string> conn(const std::string& db, const std::string& user_flag = "--db-user") {
    return {"--dbms=postgresql", "--database-server=pg", user_flag + "=pg user", "--database-password=p w",
            "--database-name=" + db};
  }
  ProcResult run(std::vector<std::string> words, const std::vector<std::string>& flags,
                 const std::vector<std::string>& tail = {}, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {bin, "infobase"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    argv.insert(argv.end(), {"--out", (dir / "op.log").string()});
    auto e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    return run_program(argv, "", e);
  }
  std::string log() const { return read_text(dir / "op.log"); }
};

}  // namespace

TEST(Simulator, IbcmdDatabasesRoundTrip) {
  IbcmdSim s;
  ASSERT_EQ(s.run({"create"}, s.conn("a"), {"--create-database"}).status, 0);
  EXPECT_EQ(s.run({"create"}, s.conn("a"), {"--create-database"}).status, 1);  // exists already
  write_text(s.dir / "e.cfe", "ext body");
  ASSERT_EQ(s.run({"config", "extension", "create"}, s.conn("a"), {"--name=ib", "--name=Fix", "--purpose", "patch"}).status, 0);
  ASSERT_EQ(s.run({"config", "load"}, s.conn("a"), {"--extension=Fix", (s.dir / "e.cfe").string()}).status, 0);
  EXPECT_EQ(s.run({"config", "apply"}, s.conn("a"), {"--extension=Fix"}).status, 1);  // needs --force
  ASSERT_EQ(s.run({"config", "apply"}, s.conn("a"), {"--extension=Fix", "--force"}).status, 0);
  ASSERT_EQ(s.run({"dump"}, s.conn("a", "--database-user"), {(s.dir / "a.dt").string()}).status, 0);
  ASSERT_EQ(s.run({"create"}, s.conn("b"), {"--create-database", "--restore=" + (s.dir / "a.dt").string()}).status, 0);
  // b holds the extension: a second create of it is refused there.
  EXPECT_EQ(s.run({"config", "extension", "create"}, s.conn("b"), {"--name=Fix"}).status, 1);
  EXPECT_NE(s.log().find("Extension already exists: Fix"), std::string::npos);
  ASSERT_EQ(s.run({"config", "export"}, s.conn("b"), {(s.dir / "xml").string()}).status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(s.dir / "xml/Configuration.xml"));
  EXPECT_TRUE(std::filesystem::is_regular_file(s.dir / "xml/CommonModules/Common.xml"));
  ASSERT_EQ(s.run({"restore"}, s.conn("a"), {(s.dir / "a.dt").string()}).status, 0);
  EXPECT_EQ(s.run({"restore"}, s.conn("zz"), {(s.dir / "a.dt").string()}).status, 1);  // no such database
}

TEST(Simulator, IbcmdRefusesMalformedCommandLines) {
  IbcmdSim s;
  ASSERT_EQ(s.run({"create"}, s.conn("a"), {"--create-database"}).status, 0);
  const std::string dt = (s.dir / "a.dt").string();
  auto without = [&](const std::string& prefix, const std::string& user_flag = "--db-user") {
    std::vector<std::string> c;
    for (const auto& f : IbcmdSim::conn("a", user_flag))
      if (f.rfind(prefix, 0) != 0) c.push_back(f);
    return c;
  };
  const std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>> bad = {
      {{"dump"}, IbcmdSim::conn("a"), {dt}},                            // dump takes --database-user
      {{"restore"}, IbcmdSim::conn("a", "--database-user"), {dt}},      // restore takes --db-user
      {{"dump"}, without("--dbms", "--database-user"), {dt}},
      {{"dump"}, without("--database-server", "--database-user"), {dt}},
      {{"dump"}, without("--database-name", "--database-user"), {dt}},
      {{"dump"}, IbcmdSim::conn("a", "--database-user"), {"--bogus=1", dt}},
      {{"dump"}, IbcmdSim::conn("a", "--database-user"), {"--name=ib", dt}},
      {{"dump"}, IbcmdSim::conn("a", "--database-user"), {}},           // no file
      {{"config", "apply"}, IbcmdSim::conn("a"), {"--name=x", "--name=y", "--force"}},
      {{"config", "frobnicate"}, IbcmdSim::conn("a"), {}},
      {{"create"}, IbcmdSim::conn("a"), {"--create-database=yes"}},
  };
  for (const auto& [words, flags, tail] : bad) EXPECT_EQ(s.run(words, flags, tail).status, 2) << words[0] << " " << tail.size();
  // --out anywhere but last.
  std::vector<std::string> argv = {s.bin, "infobase", "config", "apply", "--out", "l"};
  const auto c = IbcmdSim::conn("a");
  argv.insert(argv.end(), c.begin(), c.end());
  argv.push_back("--force");
  EXPECT_EQ(run_program(argv, "", s.env).status, 2);
}

TEST(Simulator, IbcmdHonoursTheSwitchesAndCredentials) {
  IbcmdSim s;
  ASSERT_EQ(s.run({"create"}, s.conn("a"), {"--create-database"}).status, 0);
  const std::string dt = (s.dir / "a.dt").string();
  auto dump = [&](const std::map<std::string, std::string>& extra) {
    return s.run({"dump"}, IbcmdSim::conn("a", "--database-user"), {dt}, extra);
  };
  EXPECT_EQ(dump({{"QUORVEL_SIM_FAIL_ON", "dump"}}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(dt));
  EXPECT_EQ(s.log(), "Operation dump failed (simulated)\n");
  dump({{"QUORVEL_SIM_LOG_ENCODING", "utf-16"}});
  EXPECT_EQ(s.log().substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(dump({{"QUORVEL_SIM_EXIT", "5"}}).status, 5);
  std::filesystem::remove(s.dir / "op.log");
  const auto err = dump({{"QUORVEL_SIM_OUTPUT", "stderr"}});
  EXPECT_EQ(err.status, 0);
  EXPECT_NE(err.err.find("Выгрузка информационной базы"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(s.dir / "op.log"));
  // The DBMS password must be the one the database was created with.
  auto wrong = IbcmdSim::conn("a", "--database-user");
  wrong[3] = "--database-password=p";
  EXPECT_EQ(s.run({"dump"}, wrong, {dt}).status, 1);
  EXPECT_NE(s.log().find("DBMS authentication failed"), std::string::npos);
  EXPECT_EQ(s.run({"config", "apply"}, s.conn("a"), {"--user=Admin", "--password=bad", "--force"},
                  {{"QUORVEL_SIM_USER_PASSWORD", "Admin:good"}})
                .status,
            1);
  EXPECT_EQ(s.run({"config", "apply"}, s.conn("a"), {"--user=Admin", "--password=good", "--force"},
                  {{"QUORVEL_SIM_USER_PASSWORD", "Admin:good"}})
                .status,
            0);
  // Without a state directory no DBMS is reachable.
  EXPECT_EQ(s.run({"config", "apply"}, s.conn("a"), {"--force"}, {{"QUORVEL_SIM_STATE", ""}}).status, 1);
}
