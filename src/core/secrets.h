#pragma once
// The encrypted credential store over secrets/secrets.enc: named credential
// profiles (field -> value mappings, fields in first-set order) kept in one
// Fernet token whose key lives in the OS credential store or in
// $MCP_QUORVEL_KEY, never next to the file.
#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core {

namespace fernet {
class Fernet;
}

// A credential profile record, or a set of fields to apply to one.
using Record = nlohmann::ordered_json;

// The store's own errors; the message is meant for the user as it is.
struct SecretStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fields the system knows, in the order the tools list them.
inline constexpr std::array<std::string_view, 14> KNOWN_FIELDS = {
    "kind",          "file",     "srvr",    "ref",     "ib_user", "ib_password", "cluster_user",
    "cluster_password", "dbms", "db_host", "db_name", "db_user", "db_password", "note",
};

// What every shown value of a stored secret reads.
inline constexpr std::string_view REDACTED = "***set***";

// True when the field name, in any letter case, contains a secret hint.
bool is_secret_field(std::string_view name);

// The record with every secret field that holds something replaced by
// "***set***"; field order kept.
Record redact(const Record& record);

// The one-line JSON of the store's plaintext: ", " and ": " separators,
// members in insertion order, everything outside ASCII as \uXXXX escapes.
std::string store_json(const Record& document);

// The store. Copies share the cipher, which is built at most once per store,
// on first need, and is safe to use from concurrent tool calls.
//
// Writers (set, remove) hold an advisory lock on `<path>.lock` across
// read-modify-write, so concurrent writers in any process lose no update;
// readers take no lock, since the file is only ever replaced whole.
class SecretStore {
 public:
  SecretStore();
  SecretStore(std::filesystem::path path, std::string backend = "auto");

  std::filesystem::path path;
  std::string backend = "auto";  // "keyring", "env"; anything else acts as "auto"

  // Profile names in ascending code-point order.
  std::vector<std::string> list_names() const;
  bool exists(const std::string& name) const;
  // The full record, secrets included: for internal callers only.
  std::optional<Record> get(const std::string& name) const;
  // Creates or updates a record and returns its redacted view. Values that are
  // null or "" are skipped; with `replace` the record starts empty. When given,
  // *existed tells whether the name was stored just before this write.
  Record set(const std::string& name, const Record& fields, bool replace = false, bool* existed = nullptr) const;
  // Removes a record; false when there was none (and nothing is written).
  // (`delete` is a keyword.)
  bool remove(const std::string& name) const;
  // The redacted view of the stored record; empty when there is none.
  Record describe(const std::string& name) const;
  // Every stored record's redacted view, by sorted name, from one read.
  Record describe_all() const;

 private:
  struct State;
  std::shared_ptr<State> state_;

  Record read_profiles() const;
  void write_profiles(const Record& profiles) const;
  std::shared_ptr<const fernet::Fernet> cipher() const;
  std::string choose_key(bool may_create) const;
};

// The message raised when a store file cannot be decrypted with the key.
inline constexpr const char* WRONG_KEY_MESSAGE =
    "cannot decrypt secrets.enc \u2014 wrong key for this store (rotated/replaced MCP_QUORVEL_KEY or keyring entry?)";

}  // namespace core
