#pragma once
// The resolved configuration: quorvel.yaml plus command-line overrides.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace config {

struct Settings {
  std::string stack_root;  // absolute
  std::string host = "127.0.0.1";
  int port = 8772;
  std::string transport = "sse";
  std::string relay_name = "quorvel";
  std::string secret_backend = "auto";
  std::string test_runner = "vanessa";
  std::string default_dbms;
  std::string log_level = "INFO";
  bool shell_enabled = true;
  std::vector<std::string> shell_allowlist;
  std::string python_path;
  // Directories searched for platform builds; empty means the standard ones.
  std::vector<std::string> platform_roots;
  // Per stack server, the git repository to clone instead of the built-in one.
  std::map<std::string, std::string> server_repos;
  // Every tool stays listed and dry runs keep answering, but nothing that
  // changes the host runs.
  bool read_only = false;
  // When non-empty, every HTTP request must carry it as a bearer token.
  // MCP_QUORVEL_HTTP_TOKEN, when set and non-empty, replaces the file's value.
  std::string http_token;
};

// The environment variable that supplies http_token without writing it into a file.
inline constexpr const char* HTTP_TOKEN_ENV = "MCP_QUORVEL_HTTP_TOKEN";

// A settings error carries the message shown after "ERROR: ".
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Command-line overrides; an empty optional means the option was not given.
struct Overrides {
  std::optional<std::string> stack_root;
  std::optional<std::string> transport;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> log_level;
  // --read-only: switches the mode on; without the flag the file decides.
  bool read_only = false;
};

Settings load_settings(const std::optional<std::string>& config_path, const Overrides& overrides);

// Expands ~ / ~user and $NAME / ${NAME} references, then makes the path
// absolute against the working directory with symbolic links resolved.
std::string resolve_path(const std::string& raw);

}  // namespace config
