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

// Path of the built mcp-quorvel binary (from QUORVEL_BIN).
std::string quorvel_bin();
// The source tree (for fixtures).
std::filesystem::path source_dir();

}  // namespace testing_support
