#pragma once
// Real parts for the credential-store tests: a private D-Bus session with an
// unlocked gnome-keyring, and child processes (this test program re-run in a
// child mode) that drive a SecretStore under an environment of our choosing.
// Children matter because GLib caches the session bus and the Secret Service
// per process, and because concurrency across processes is what we test.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace secrets_test {

using json = nlohmann::json;

// A key that is valid but belongs to nobody.
std::string fresh_key();

class KeyringSession {
 public:
  KeyringSession();  // check ready() / problem()
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }
  // Stops the daemon (it stays stopped) or ends it for good, leaving the bus.
  void freeze_keyring() const;
  void end_keyring();

  // The variables a child needs to reach this session (and only it).
  json env() const;

  // Runs secret-tool in this session; stdin feeds `store`.
  testing_support::ProcResult secret_tool(const std::vector<std::string>& args, const std::string& input = "") const;

  // Our entry, as secret-tool sees it ("" when there is none).
  std::string stored_key() const;
  void clear_key() const;
  void lock_login() const;

 private:
  testing_support::TempDir home_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string problem_;
};

// Environment for a child with no session bus at all.
json no_bus_env();

// One child run. `env` maps variable -> text (set) or null (unset); `ops` is a
// list of operations, each a list whose first item names it:
//   ["list"] ["exists", n] ["get", n] ["describe", n] ["describe_all"]
//   ["set", n, fields, replace] ["remove", n]
//   ["lookup", deadline_ms] ["set_threads", [names...]]
// Every result is {"ok": value, "ms": elapsed} or {"error": text, "kind":
// "store" | "key" | "other", "ms": elapsed}.
struct ChildRequest {
  std::string store;
  std::string backend = "auto";
  json env = json::object();
  json ops = json::array();
};

json run_child(const ChildRequest& request);

// Starts a child without waiting; collect() waits and parses its answer.
struct Running {
  pid_t pid = -1;
  std::filesystem::path out;
};
Running start_child(const ChildRequest& request, const std::filesystem::path& out_file);
json collect(const Running& child);

// The interpreter that has Debian's python3-cryptography.
std::string python();

}  // namespace secrets_test
