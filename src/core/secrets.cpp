/*
 * Keeps named credential profiles in one encrypted file. Every read decrypts the whole file with a
 * cipher that is built once per shared State and then cached. Every write rebuilds the whole
 * document, serialises it with store_json into a fixed one-line form, encrypts it and replaces the
 * file atomically. The backend setting decides where the key comes from: "env" uses only the
 * environment variable, "keyring" uses only the OS credential store, and any other value tries the
 * keyring first and the environment second. Writers hold a file lock across read-modify-write, and
 * redact hides every secret field that holds a value.
 */
#include "core/secrets.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/audit.h"
#include "core/fernet.h"
#include "core/keyring.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace core {

namespace detail {
// Makes a rename inside the directory durable (secrets_posix.cpp / _win.cpp).
void sync_directory(const std::filesystem::path& dir);
}  // namespace detail

namespace {

constexpr const char* ENV_KEY = "MCP_QUORVEL_KEY";

// Prints a fresh key with nothing but the tools every host has.
constexpr const char* NO_ENV_KEY_MESSAGE =
    "secret_backend=env but $MCP_QUORVEL_KEY is not set. Generate one with: "
    "openssl rand -base64 32 | tr '+/' '-_'";
constexpr const char* NO_KEYRING_MESSAGE = "secret_backend=keyring but no OS keyring is available";
constexpr const char* NO_KEY_MESSAGE =
    "no secret key available: install an OS keyring backend or set $MCP_QUORVEL_KEY (a base64 Fernet key)";

// Treats null, false, "", zero and empty arrays or objects as unset, so redact leaves them shown
// as they are. Any other type, such as binary, counts as set.
bool truthy(const Record& v) {
  switch (v.type()) {
    case Record::value_t::null: return false;
    case Record::value_t::boolean: return v.get<bool>();
    case Record::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Record::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Record::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Record::value_t::number_float: return v.get<double>() != 0.0;
    case Record::value_t::array:
    case Record::value_t::object: return !v.empty();
    default: return true;
  }
}

// A keyring value containing any byte of 0x80 or above is rejected.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void put_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

void put_string(std::string& out, const std::string& raw) {
  // The text is repaired to valid UTF-8 before the loop, so the loop can trust each lead byte and
  // the length it implies.
  const std::string s = util::to_valid_utf8(raw);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            put_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Well-formed UTF-8 (see to_valid_utf8): decode one code point.
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    unsigned cp = c & (len == 2 ? 0x1fu : len == 3 ? 0x0fu : 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_escape(out, 0xd800 + (cp >> 10));
      put_escape(out, 0xdc00 + (cp & 0x3ff));
    } else {
      put_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

// Writes recursively with ", " and ": " separators and keeps object members in their stored order.
// Keys are escaped the same way as string values.
void put(std::string& out, const Record& v) {
  switch (v.type()) {
    case Record::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        put_string(out, k);
        out += ": ";
        put(out, item);
      }
      out += '}';
      break;
    }
    case Record::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        put(out, item);
      }
      out += ']';
      break;
    }
    case Record::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
    // These scalar forms contain no text that needs escaping, so the library's own dump is used.
    default: out += v.dump(); break;  // numbers, booleans, null
  }
}

// The key kept in the OS credential store, made there when allowed.
std::optional<std::string> keyring_key(bool may_create) {
  const auto found = keyring::lookup(keyring::SERVICE, keyring::USER);
  // An Unusable result means there is no working keyring, and the method returns without trying to
  // create one.
  if (found.state == keyring::Lookup::State::Unusable) return std::nullopt;
  // A found but empty value is handled like an absent one, so it may be replaced by a new key
  // below.
  if (found.state == keyring::Lookup::State::Found && !found.value.empty()) {
    if (!is_ascii(found.value)) {
      util::log::warning("secrets", "the OS keyring entry {}/{} does not hold ASCII text; ignoring it",
                         keyring::SERVICE, keyring::USER);
      return std::nullopt;
    }
    return found.value;
  }
  // Only cipher decides may_create, and it passes true only when the store file is absent. An
  // existing encrypted file therefore never gets a freshly made key that could not decrypt it.
  if (!may_create) return std::nullopt;
  std::string key = fernet::generate_key();
  const std::string failure = keyring::store(keyring::SERVICE, keyring::USER, key);
  // An empty failure text means the key was stored. Any other text describes the error, and the
  // new key is then thrown away.
  if (!failure.empty()) {
    util::log::debug("secrets", "could not save a new key in the OS keyring: {}", failure);
    return std::nullopt;
  }
  util::log::info("secrets", "created a new store key in the OS keyring ({}/{})", keyring::SERVICE, keyring::USER);
  return key;
}

}  // namespace

bool is_secret_field(std::string_view name) { return key_looks_secret(std::string(name)); }

Record redact(const Record& record) {
  if (!record.is_object()) return record;
  Record out = Record::object();
  // A non-object record is returned unchanged. Only secret fields that hold a value are masked, so
  // an empty secret still shows as empty.
  for (const auto& [k, v] : record.items()) out[k] = is_secret_field(k) && truthy(v) ? Record(REDACTED) : v;
  return out;
}

std::string store_json(const Record& document) {
  std::string out;
  put(out, document);
  return out;
}

struct SecretStore::State {
  std::mutex mutex;
  std::shared_ptr<const fernet::Fernet> cipher;
};

SecretStore::SecretStore() : state_(std::make_shared<State>()) {}

SecretStore::SecretStore(std::filesystem::path path_, std::string backend_)
    : path(std::move(path_)), backend(std::move(backend_)), state_(std::make_shared<State>()) {}

std::string SecretStore::choose_key(bool may_create) const {
  const auto from_env = [] {
    auto v = util::fs::env(ENV_KEY);
    return v && !v->empty() ? v : std::nullopt;
  };
  // With "env" the keyring is never consulted, so no keyring entry is ever created.
  if (backend == "env") {
    if (auto key = from_env()) return *key;
    throw SecretStoreError(NO_ENV_KEY_MESSAGE);
  }
  // The keyring is consulted, and possibly filled, before the environment. In auto mode a keyring
  // key therefore wins over an environment key when both exist.
  auto key = keyring_key(may_create);
  if (backend == "keyring") {
    if (key) return *key;
    throw SecretStoreError(NO_KEYRING_MESSAGE);
  }
  if (key) return *key;
  if (auto env_key = from_env()) return *env_key;
  throw SecretStoreError(NO_KEY_MESSAGE);
}

std::shared_ptr<const fernet::Fernet> SecretStore::cipher() const {
  // Held across the key choice: concurrent first calls must not each look up,
  // or worse each create, a key.
  std::lock_guard lock(state_->mutex);
  // The mutex is held even on this fast path, because the same lock guards the first build.
  if (state_->cipher) return state_->cipher;
  std::error_code ec;
  // A keyring key may be created only when the store file is not there yet.
  const bool may_create = !std::filesystem::exists(path, ec);
  std::string key = choose_key(may_create);
  // A key that is no Fernet key throws here and leaves nothing cached, so the
  // next operation chooses again.
  state_->cipher = std::make_shared<const fernet::Fernet>(key);
  return state_->cipher;
}

Record SecretStore::read_profiles() const {
  std::string data;
  try {
    data = util::fs::read_file(path);
  } catch (const std::system_error& e) {
    // A missing file reads as no profiles and never touches the cipher, so listing an unwritten
    // store needs no key. Any other I/O error propagates.
    if (e.code() == std::errc::no_such_file_or_directory) return Record::object();
    throw;
  }
  // An empty file is also no profiles and needs no key.
  if (data.empty()) return Record::object();
  const auto c = cipher();
  std::string plain;
  try {
    plain = c->decrypt(data);
  } catch (const fernet::TokenError&) {
    // A TokenError, meaning a wrong key or altered data, is reported with the user-facing
    // wrong-key message.
    throw SecretStoreError(WRONG_KEY_MESSAGE);
  }
  Record doc = Record::parse(plain);
  if (!doc.is_object()) throw std::runtime_error("secrets.enc does not hold a JSON object");
  const auto it = doc.find("profiles");
  // A missing or null "profiles" member reads as no profiles.
  if (it == doc.end() || it->is_null()) return Record::object();
  if (!it->is_object()) throw std::runtime_error("secrets.enc: 'profiles' is not a JSON object");
  return *it;
}

void SecretStore::write_profiles(const Record& profiles) const {
  std::filesystem::create_directories(path.parent_path());
  Record doc = Record::object();
  // The plaintext is wrapped as {"version": 1, "profiles": ...}, which read_profiles unwraps.
  doc["version"] = 1;
  doc["profiles"] = profiles;
  // Getting the cipher can throw SecretStoreError, and it does so before anything is written.
  const std::string token = cipher()->encrypt(store_json(doc));
  // A unique temporary sibling created owner-only from the start, flushed,
  // renamed over the store; then the directory entry is made durable.
  util::fs::write_file_atomic(path, token, 0600);
  // Makes the rename durable on the platform's terms.
  detail::sync_directory(path.parent_path());
}

std::vector<std::string> SecretStore::list_names() const {
  const Record profiles = read_profiles();
  std::vector<std::string> names;
  names.reserve(profiles.size());
  for (const auto& [k, v] : profiles.items()) names.push_back(k);
  // The sort is plain byte order, so "B" sorts before "a".
  std::sort(names.begin(), names.end());
  return names;
}

bool SecretStore::exists(const std::string& name) const { return read_profiles().contains(name); }

std::optional<Record> SecretStore::get(const std::string& name) const {
  Record profiles = read_profiles();
  const auto it = profiles.find(name);
  if (it == profiles.end()) return std::nullopt;
  return *it;
}

Record SecretStore::set(const std::string& name, const Record& fields, bool replace, bool* existed) const {
  std::filesystem::create_directories(path.parent_path());
  // The lock is taken before the read, so a concurrent writer cannot slip in between this read and
  // the write.
  util::fs::FileLock lock(path);
  Record profiles = read_profiles();
  const auto it = profiles.find(name);
  const bool had = it != profiles.end();
  if (existed) *existed = had;
  // Without replace the stored record is the base, so untouched fields survive. Assigning an
  // existing key keeps its position, and new keys go last.
  Record record = replace || !had ? Record::object() : *it;
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) {
      // A null or "" value never clears a stored field. For example, {"db_password": "", "note":
      // "x"} changes only note.
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
      record[k] = v;
    }
  }
  profiles[name] = record;
  write_profiles(profiles);
  // The caller gets the redacted view, never the stored secrets.
  return redact(record);
}

bool SecretStore::remove(const std::string& name) const {
  std::error_code ec;
  // With no parent directory the method returns false without locking or reading.
  if (!std::filesystem::is_directory(path.parent_path(), ec)) return false;  // nothing was ever stored
  util::fs::FileLock lock(path);
  Record profiles = read_profiles();
  // An unknown name returns false, and the file is not rewritten.
  if (!profiles.contains(name)) return false;
  profiles.erase(name);
  write_profiles(profiles);
  return true;
}

Record SecretStore::describe(const std::string& name) const {
  auto record = get(name);
  return record ? redact(*record) : Record::object();
}

Record SecretStore::describe_all() const {
  const Record profiles = read_profiles();
  std::vector<std::string> names;
  for (const auto& [k, v] : profiles.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  Record out = Record::object();
  // Names are inserted in sorted order, and the ordered object keeps that order for callers.
  for (const auto& n : names) out[n] = redact(profiles.at(n));
  return out;
}

}  // namespace core
