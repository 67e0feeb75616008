// The stack server registry: the fixed table, lookups and launch commands.
#include <gtest/gtest.h>

#include "core/mcp_registry.h"
#include "core/proc.h"

namespace reg = core::mcp_registry;
namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;

// The table order is fixed. connector alone has port 0, requirements-style install and a
// subdirectory, and syntax alone has no configuration file.
TEST(Registry, KnownHoldsTheFourServersInOrder) {
  struct Row {
    const char* name;
    int port;
    std::optional<std::string> config;
    const char* install;
    const char* subdir;
  };
  const std::vector<Row> rows = {
      {"onec", 8766, "onec.configs.yaml", "editable", ""},
      {"querydb", 8768, "querydb.config.json", "editable", ""},
      {"syntax", 8770, std::nullopt, "editable", ""},
      {"connector", 0, "connector.config.json", "requirements", "connector"},
  };
  ASSERT_EQ(reg::KNOWN().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& s = reg::KNOWN()[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(s.name, rows[i].name);
    EXPECT_EQ(s.default_port, rows[i].port);
    EXPECT_EQ(s.config_file, rows[i].config);
    EXPECT_EQ(s.install, rows[i].install);
    EXPECT_EQ(s.subdir, rows[i].subdir);
    EXPECT_TRUE(s.repo.starts_with("https://")) << s.repo;
  }
  // The names come out sorted alphabetically in a bracketed, single-quoted list, not in table
  // order.
  EXPECT_EQ(reg::known_names_text(), "['connector', 'onec', 'querydb', 'syntax']");
}

TEST(Registry, LookupIsExactAndCaseSensitive) {
  ASSERT_TRUE(reg::get("onec"));
  EXPECT_EQ(reg::get("onec")->name, "onec");
  // There is no case folding or trimming, and the empty name matches nothing.
  for (const char* miss : {"Onec", "ONEC", "onec ", "", "other"}) EXPECT_FALSE(reg::get(miss)) << miss;
}

TEST(Registry, RepoUrlPrefersANonEmptyOperatorSetting) {
  config::Settings settings;
  const auto onec = *reg::get("onec");
  const auto syntax = *reg::get("syntax");
  EXPECT_EQ(reg::repo_url(onec, settings), onec.repo);
  settings.server_repos["onec"] = "https://mirror.internal/onec.git";
  // A value of blanks only counts as unset, so syntax falls back to its built-in repo.
  settings.server_repos["syntax"] = "  ";
  EXPECT_EQ(reg::repo_url(onec, settings), "https://mirror.internal/onec.git");
  EXPECT_EQ(reg::repo_url(syntax, settings), syntax.repo);
}

// Every argv starts with dir/.venv/bin/python, followed by the spec's tokens with the port and
// configuration filled in.
TEST(Registry, BuildRunArgv) {
  const fs::path root = "/srv/stack";
  const std::string cfg_dir = "/srv/stack/etc/";
  struct Case {
    const char* name;
    std::optional<fs::path> config;
    int port;
    Tokens want;  // after the interpreter
  };
  const std::vector<Case> cases = {
      {"connector", fs::path(cfg_dir + "connector.config.json"), 0,
       {"connector/connector.py", cfg_dir + "connector.config.json"}},
      {"connector", std::nullopt, 0, {"connector/connector.py"}},
      {"onec", fs::path(cfg_dir + "onec.configs.yaml"), 8766,
       {"server.py", "--config-file", cfg_dir + "onec.configs.yaml", "--transport", "sse", "--host", "127.0.0.1",
        "--port", "8766"}},
      {"onec", std::nullopt, 0,
       {"server.py", "--config-file", "--transport", "sse", "--host", "127.0.0.1", "--port", "0"}},
      {"querydb", fs::path(cfg_dir + "querydb.config.json"), 9000,
       {"server.py", "--config", cfg_dir + "querydb.config.json", "--transport", "sse", "--host", "127.0.0.1",
        "--port", "9000"}},
      // syntax reads no configuration even when handed one, and its module
      // name is never taken for a script.
      {"syntax", fs::path(cfg_dir + "ignored.json"), 8770,
       {"-m", "src.cli", "serve", "--transport", "sse", "--host", "127.0.0.1", "--port", "8770"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / "servers" / c.name;
    const Tokens got = reg::build_run_argv(*reg::get(c.name), dir, c.config, c.port);
    Tokens want = {(dir / ".venv/bin/python").string()};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(Registry, PlaceholdersAreWholeTokensAndSubdirAppliesToScriptsOnly) {
  // Only tokens that are exactly "{python}", "{port}" or "{config}" are replaced, so
  // "--port={port}" stays literal and a missing config drops its token. The subdirectory is
  // prefixed only to tokens ending in ".py", so "mod.py.txt" is left alone.
  reg::ServerSpec spec{"x", "https://h/x.git", 0, std::nullopt,
                       {"{python}", "--port={port}", "{port}", "run.py", "mod.py.txt", "{config}"}, "requirements",
                       "sub"};
  EXPECT_EQ(reg::build_run_argv(spec, "/s", std::nullopt, 0),
            (Tokens{"/s/.venv/bin/python", "--port={port}", "0", "sub/run.py", "mod.py.txt"}));
}

TEST(Registry, InterpreterNamesNeedNotExist) {
  // venv_python only joins paths and never checks that the file exists.
  EXPECT_EQ(core::proc::venv_python("/nowhere/servers/onec"), fs::path("/nowhere/servers/onec/.venv/bin/python"));
  EXPECT_EQ(core::proc::host_python(), "python");
}
