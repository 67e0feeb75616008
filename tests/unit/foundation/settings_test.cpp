// Settings: file + overrides through load_settings, and the command line's
// exit statuses through the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/settings.h"
#include "support/support.h"

using config::Overrides;
using config::Settings;
using config::SettingsError;
using namespace testing_support;

namespace {

// One settings scenario: optional file text, command-line overrides, and either the exact message
// expected or nullptr for success.
struct Case {
  const char* name;
  const char* yaml;  // nullptr: no file at all
  Overrides overrides;
  const char* error;  // expected message, or nullptr
};

// The YAML file is written only when text is given; otherwise load_settings gets no path at all.
Settings load(const TempDir& dir, const char* yaml, const Overrides& o) {
  std::optional<std::string> path;
  if (yaml) {
    path = (dir / "quorvel.yaml").string();
    write_text(*path, yaml);
  }
  return config::load_settings(path, o);
}

}  // namespace

// Missing, empty and null stack_root all give one message. transport is validated before
// secret_backend. Overrides are applied before validation, so a valid override rescues a bad file
// value.
TEST(Settings, ErrorsCarryTheirExactMessages) {
  const std::vector<Case> cases = {
      {"no stack root anywhere", nullptr, {}, "stack_root is required — set it in quorvel.yaml or pass --stack-root"},
      {"empty stack root", "stack_root: ''\n", {}, "stack_root is required — set it in quorvel.yaml or pass --stack-root"},
      {"null stack root", "stack_root:\n", {}, "stack_root is required — set it in quorvel.yaml or pass --stack-root"},
      {"bad transport", "stack_root: /s\ntransport: tcp\n", {}, "transport must be one of ['sse', 'stdio']"},
      {"null transport", "stack_root: /s\ntransport:\n", {}, "transport must be one of ['sse', 'stdio']"},
      {"bad backend", "stack_root: /s\nsecret_backend: vault\n", {},
       "secret_backend must be one of ['auto', 'env', 'keyring']"},
      {"transport checked before backend", "stack_root: /s\ntransport: x\nsecret_backend: y\n", {},
       "transport must be one of ['sse', 'stdio']"},
      {"override fixes the file", "transport: tcp\n", {.stack_root = "/s", .transport = "stdio"}, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    try {
      load(dir, c.yaml, c.overrides);
      EXPECT_EQ(c.error, nullptr) << c.name << ": no error";
    } catch (const SettingsError& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// Any document whose top level is not a mapping is rejected, with the file path leading the
// message.
TEST(Settings, TopLevelMustBeAMapping) {
  TempDir dir;
  const auto path = (dir / "q.yaml").string();
  for (const char* doc : {"- a\n- b\n", "just text\n", "42\n"}) {
    write_text(path, doc);
    try {
      config::load_settings(path, {.stack_root = "/s"});
      ADD_FAILURE() << doc;
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": top level must be a mapping");
    }
  }
}

// Broken YAML, bytes that are not UTF-8, and a port that is not an integer from 0 to 65535 (text,
// fraction, 70000, list or boolean) all surface as SettingsError.
TEST(Settings, UnreadableInvalidAndMalformedFilesAreSettingsErrors) {
  TempDir dir;
  const auto path = (dir / "q.yaml").string();
  write_text(path, "stack_root: /s\nport: [\n");
  EXPECT_THROW(config::load_settings(path, {}), SettingsError);
  write_text(path, "stack_root: /s\nhost: \xff\xfe\n");
  EXPECT_THROW(config::load_settings(path, {}), SettingsError);
  for (const char* port : {"port: abc\n", "port: 1.5\n", "port: 70000\n", "port: [1]\n", "port: true\n"}) {
    write_text(path, std::string("stack_root: /s\n") + port);
    EXPECT_THROW(config::load_settings(path, {}), SettingsError) << port;
  }
}

TEST(Settings, DefaultsCoercionsAndOverrides) {
  TempDir dir;
  // A missing --config file is passed over silently.
  Settings d = config::load_settings((dir / "missing.yaml").string(), {.stack_root = dir.path().string()});
  EXPECT_EQ(d.stack_root, dir.path().string());
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 8772);
  EXPECT_EQ(d.transport, "sse");
  EXPECT_EQ(d.relay_name, "quorvel");
  EXPECT_EQ(d.secret_backend, "auto");
  EXPECT_EQ(d.test_runner, "vanessa");
  EXPECT_EQ(d.default_dbms, "");
  EXPECT_EQ(d.log_level, "INFO");
  EXPECT_TRUE(d.shell_enabled);
  EXPECT_TRUE(d.shell_allowlist.empty());
  EXPECT_EQ(d.python_path, "");

  // Values are normalised on load: transport, backend, runner and dbms are lowercased, log_level
  // is uppercased, and a quoted port is parsed. Null allowlist and python_path become empty, and
  // unknown keys are ignored.
  Settings s = load(dir,
                    "stack_root: /s\ntransport: SSE\nsecret_backend: Keyring\nhost: 0.0.0.0\nport: '9000'\n"
                    "relay_name: r1\ntest_runner: Vanessa\ndefault_dbms: PostgreSQL\nlog_level: debug\n"
                    "shell_enabled: no\nshell_allowlist:\nunknown_key: 1\npython_path:\n",
                    {});
  EXPECT_EQ(s.transport, "sse");
  EXPECT_EQ(s.secret_backend, "keyring");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.test_runner, "vanessa");
  EXPECT_EQ(s.default_dbms, "postgresql");
  EXPECT_EQ(s.log_level, "DEBUG");
  EXPECT_FALSE(s.shell_enabled);
  EXPECT_TRUE(s.shell_allowlist.empty());
  EXPECT_EQ(s.python_path, "");

  // Overrides win over the file only for the fields they set; shell_allowlist still comes from the
  // file.
  Settings o = load(dir, "stack_root: /s\nhost: h\nport: 1\nshell_allowlist: [git, ls]\n",
                    {.host = "h2", .port = 2});
  EXPECT_EQ(o.host, "h2");
  EXPECT_EQ(o.port, 2);
  EXPECT_EQ(o.shell_allowlist, (std::vector<std::string>{"git", "ls"}));

  // YAML booleans such as off and true keep their meaning. 0, an empty string and an empty list
  // are false, and 1 is true. Quoted 'no' is a non-empty string and so true. A bare empty value is
  // null and false.
  const std::vector<std::pair<const char*, bool>> truth = {
      {"true", true}, {"off", false}, {"0", false}, {"''", false}, {"[]", false}, {"1", true}, {"'no'", true}, {"", false}};
  for (const auto& [v, expected] : truth)
    EXPECT_EQ(load(dir, (std::string("stack_root: /s\nshell_enabled: ") + v + "\n").c_str(), {}).shell_enabled,
              expected)
        << v;
}

// ~, $HOME and ${VAR} are expanded and ".." is collapsed. An unset variable stays literal and is
// made absolute against the working directory. Symbolic links and relative roots are resolved too.
TEST(Settings, StackRootIsResolved) {
  TempDir dir;
  ::setenv("QUORVEL_TEST_DIR", dir.path().c_str(), 1);
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(config::load_settings({}, {.stack_root = "~/stack"}).stack_root,
            std::filesystem::weakly_canonical(home + "/stack").string());
  EXPECT_EQ(config::load_settings({}, {.stack_root = "$HOME/stack"}).stack_root,
            std::filesystem::weakly_canonical(home + "/stack").string());
  EXPECT_EQ(config::load_settings({}, {.stack_root = "${QUORVEL_TEST_DIR}/a/../b"}).stack_root,
            (dir.path() / "b").string());
  EXPECT_EQ(config::load_settings({}, {.stack_root = "$QUORVEL_UNSET_VARIABLE_X/s"}).stack_root,
            (std::filesystem::current_path() / "$QUORVEL_UNSET_VARIABLE_X/s").string());
  // Symbolic links are resolved.
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(config::load_settings({}, {.stack_root = (dir / "link/stack").string()}).stack_root,
            (dir / "real/stack").string());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(config::load_settings({}, {.stack_root = "rel"}).stack_root, (dir / "rel").string());
  // The working directory is restored so later tests see the original one.
  std::filesystem::current_path(cwd);
}

// Settings errors exit with status 1 and an "ERROR: " line on stderr. Argument errors exit with
// status 2 and usage text. Neither writes anything to stdout.
TEST(CommandLine, ExitStatusesAndMessages) {
  TempDir dir;
  const std::string bin = quorvel_bin();
  write_text(dir / "list.yaml", "- a\n");
  write_text(dir / "tcp.yaml", "stack_root: /tmp/x\ntransport: tcp\n");
  struct Run {
    std::vector<std::string> args;
    int status;
    const char* err;  // substring expected on stderr
  };
  const std::vector<Run> runs = {
      {{}, 1, "ERROR: stack_root is required — set it in quorvel.yaml or pass --stack-root\n"},
      {{"-c", (dir / "list.yaml").string(), "--stack-root", "/tmp/x"}, 1,
       "ERROR: " },
      {{"-c", (dir / "tcp.yaml").string()}, 1, "ERROR: transport must be one of ['sse', 'stdio']\n"},
      {{"--port", "x"}, 2, "Usage"},
      {{"--transport", "tcp"}, 2, "Usage"},
      {{"--bogus"}, 2, "Usage"},
      {{"install"}, 2, "--profile"},
      {{"install", "-p", "lite", "--bogus"}, 2, "Usage"},
  };
  for (const auto& r : runs) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const auto res = run_program(argv);
    EXPECT_EQ(res.status, r.status) << res.err;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
    EXPECT_EQ(res.out, "");
  }
  // The full message for the list file is checked here because it embeds the temporary path.
  const auto list = run_program({bin, "-c", (dir / "list.yaml").string(), "--stack-root", "/tmp/x"});
  EXPECT_EQ(list.err, "ERROR: " + (dir / "list.yaml").string() + ": top level must be a mapping\n");

  const auto help = run_program({bin, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("mcp-quorvel — the AI agent's hands on a 1C server."), std::string::npos);
  EXPECT_NE(help.out.find("Path to quorvel.yaml (settings + stack_root)"), std::string::npos);
  EXPECT_NE(help.out.find("Bootstrap: provision an install profile (dry-run by default)"), std::string::npos);
  const auto ihelp = run_program({bin, "install", "-h"});
  EXPECT_EQ(ihelp.status, 0);
  for (const char* text : {"Install profile: full | metadata | lite | live-db", "stack_root (required if no quorvel.yaml)",
                           "Local dir of vendored sources (offline install)",
                           "Release-host base URL with manifest.json (online install)",
                           "Also start each server after install", "Actually install (default: plan only)"})
    EXPECT_NE(ihelp.out.find(text), std::string::npos) << text;
  const auto version = run_program({bin, "--version"});
  EXPECT_EQ(version.status, 0);
  // The version output begins with the program name followed by a space.
  EXPECT_EQ(version.out.rfind("mcp-quorvel ", 0), 0u);
}

// A stack root below a regular file makes the program exit with status 1, carrying the operating
// system's error text.
TEST(CommandLine, StackRootThroughARegularFileFailsWithTheSystemsError) {
  TempDir dir;
  write_text(dir / "file", "x");
  const auto r = run_program({quorvel_bin(), "--stack-root", (dir / "file/stack").string(), "--transport", "stdio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
}
