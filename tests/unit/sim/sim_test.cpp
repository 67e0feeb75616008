// The platform simulator keeps the command-line contract the tools rely on:
// exact forms accepted, anything else refused, state that round-trips.
#include <gtest/gtest.h>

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
