#pragma once
// Helpers shared by the unit and integration tests.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope, and
// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// pip for a scope in which it must show that it needs no index: the index
// refuses at once, no retries, no settings from this machine.
struct OfflinePip {
  ScopedEnv index{"PIP_INDEX_URL", "http://127.0.0.1:9/simple"};
  ScopedEnv links{"PIP_FIND_LINKS", std::nullopt};
  ScopedEnv timeout{"PIP_DEFAULT_TIMEOUT", "3"};
  ScopedEnv retries{"PIP_RETRIES", "0"};
  ScopedEnv config{"PIP_CONFIG_FILE", "/dev/null"};
  ScopedEnv no_index{"PIP_NO_INDEX", std::nullopt};
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

struct ProcResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), optional standard input, extra
// environment variables and working directory; waits for it to end.
ProcResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                       const std::map<std::string, std::string>& env = {},
                       const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Lays out one simulated platform build: <root>/<version>[/bin]/<program> for
// each program, each a link to the platform simulator (QUORVEL_SIM). Returns
// the directory holding the programs.
std::filesystem::path install_sim_build(const std::filesystem::path& root, const std::string& version,
                                        const std::vector<std::string>& programs = {"1cv8", "ibcmd", "rac"},
                                        bool in_bin = false);

// Path of the built mcp-quorvel binary (QUORVEL_BIN overrides).
std::string quorvel_bin();
// Path of the platform simulator (QUORVEL_SIM overrides).
std::string sim_bin();
// The source tree (for fixtures).
std::filesystem::path source_dir();

}  // namespace testing_support
