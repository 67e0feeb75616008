// The key in a real Secret Service (gnome-keyring in a private D-Bus
// session), the key choice of every backend, and the ways a session can be
// missing or stuck. Everything that touches a session runs in a child
// process with an environment of the test's choosing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fernet.h"
#include "core/secrets.h"
#include "harness.h"

namespace {

using secrets_test::ChildRequest;
using secrets_test::json;
using secrets_test::KeyringSession;
using secrets_test::run_child;
using testing_support::TempDir;

// The store's messages are compared as whole strings, so a change of wording in the store has to
// be made here too.
constexpr const char* NO_ENV_KEY =
    "secret_backend=env but $MCP_QUORVEL_KEY is not set. Generate one with: openssl rand -base64 32 | tr '+/' '-_'";
constexpr const char* NO_KEYRING = "secret_backend=keyring but no OS keyring is available";
constexpr const char* NO_KEY =
    "no secret key available: install an OS keyring backend or set $MCP_QUORVEL_KEY (a base64 Fernet key)";

// Returns a copy of `env` with every member of `more` written over it. A null value is kept as
// null, which a child request reads as "unset this variable". For example, with({"A": "1"},
// {{"MCP_QUORVEL_KEY", nullptr}}) gives {"A": "1", "MCP_QUORVEL_KEY": null}.
json with(json env, const json& more) {
  for (const auto& [k, v] : more.items()) env[k] = v;
  return env;
}

// Writes a store holding one profile with the given key, as a run with
// backend env would.
void write_store(const std::filesystem::path& path, const std::string& key) {
  ::setenv("MCP_QUORVEL_KEY", key.c_str(), 1);
  // The variable has to hold the key when set() runs, because that is when the store needs its
  // cipher. It is unset right after, so later in-process code sees no key.
  core::SecretStore(path, "env").set("erp", core::Record{{"ib_user", "admin"}, {"ib_password", "s3cret"}});
  ::unsetenv("MCP_QUORVEL_KEY");
}

// True only when the whole file decrypts as a Fernet token under `key`. Any fernet::Error gives
// false, whether the key is wrong or the token is malformed. Exceptions of other types propagate.
bool opens_with(const std::filesystem::path& path, const std::string& key) {
  try {
    core::fernet::Fernet(key).decrypt(testing_support::read_text(path));
    return true;
  } catch (const core::fernet::Error&) {
    return false;
  }
}

// One key must serve the whole life of a keyring store. The first writer creates it, a second
// process and secret-tool find the same entry, and replacing the entry locks the old file out.
TEST(Keyring, KeyIsCreatedOnFirstWriteAndFoundByAnotherProcessAndBySecretTool) {
  KeyringSession session;
  ASSERT_TRUE(session.ready()) << session.problem();
  TempDir dir;
  const auto store = (dir / "secrets" / "secrets.enc").string();
  // The variable is explicitly null, so the key can only come from the keyring.
  const json env = with(session.env(), {{"MCP_QUORVEL_KEY", nullptr}});

  // The answer of set is already redacted: the password comes back as the marker, not as
  // "hunter2".
  const json first = run_child({store, "keyring", env, json::array({json::array({"set", "erp", {{"ib_password", "hunter2"}}})})});
  ASSERT_TRUE(first[0].contains("ok")) << first.dump();
  EXPECT_EQ(first[0]["ok"], json({{"ib_password", "***set***"}}));

  const std::string key = session.stored_key();
  // 44 characters is the url-safe base64 form of a 32-byte Fernet key.
  ASSERT_EQ(key.size(), 44u) << "secret-tool sees no key";
  EXPECT_TRUE(opens_with(store, key));

  const json second = run_child({store, "keyring", env, json::array({json::array({"get", "erp"})})});
  EXPECT_EQ(second[0]["ok"], json({{"ib_password", "hunter2"}})) << second.dump();
  EXPECT_EQ(session.stored_key(), key) << "a second process must not make a new key";

  // An operator who replaces the entry with secret-tool locks the old store
  // out, and every read says why.
  ASSERT_EQ(session
                .secret_tool({"store", "--label=rotated", "service", "mcp-quorvel", "username", "fernet-key"},
                             secrets_test::fresh_key())
                .status,
            0);
  // Even exists has to decrypt the file, so it reports the wrong key rather than answering false.
  const json rotated = run_child({store, "keyring", env, json::array({json::array({"exists", "erp"})})});
  EXPECT_EQ(rotated[0].value("error", ""), core::WRONG_KEY_MESSAGE) << rotated.dump();
}

TEST(Keyring, LockedCollectionHoldingOurKeyNeverLeadsToASecondKey) {
  KeyringSession session;
  ASSERT_TRUE(session.ready()) << session.problem();
  TempDir dir;
  const json env = with(session.env(), {{"MCP_QUORVEL_KEY", nullptr}});
  const auto created = run_child(
      {(dir / "a.enc").string(), "keyring", env, json::array({json::array({"set", "erp", {{"note", "x"}}})})});
  ASSERT_TRUE(created[0].contains("ok")) << created.dump();
  // This locks the collection that holds the entry the first child created.
  session.lock_login();

  // A fresh store would be allowed to make a key, but the locked entry may be
  // ours: the store must report no keyring rather than make another.
  const json r = run_child({(dir / "b.enc").string(), "keyring", env,
                            json::array({json::array({"lookup", 2000}), json::array({"set", "crm", {{"note", "y"}}})})});
  // The lookup with a 2000 ms deadline must report the locked collection as unusable. The
  // following set must then fail instead of creating a second entry.
  EXPECT_EQ(r[0]["ok"]["state"], "unusable") << r.dump();
  EXPECT_EQ(r[1].value("error", ""), NO_KEYRING) << r.dump();
  const auto listing = session.secret_tool({"search", "--all", "service", "mcp-quorvel", "username", "fernet-key"});
  // secret-tool prints a locked item's attributes on standard error.
  const std::string text = listing.out + listing.err;
  // Each item that search prints carries one "attribute.username" line. Restarting at p + 1 steps
  // past each match, so the loop counts entries, and exactly one means no second key was made.
  std::size_t items = 0;
  for (auto p = text.find("attribute.username"); p != std::string::npos; p = text.find("attribute.username", p + 1))
    ++items;
  EXPECT_EQ(items, 1u) << text;
  // The failed set must not have created b.enc either.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.enc"));
}

// Listens but never accepts: a bus that takes the connection and then says
// nothing, the case libsecret would wait on forever.
class SilentSocket {
 public:
  // `&&` short-circuits, so bind and listen are skipped when socket() failed, and ok_ is true only
  // if all three calls succeed. With a backlog of 8, the kernel completes a client's connect
  // without any accept, so the client is connected and then hears nothing.
  explicit SilentSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Five ways a session can fail are each tried with backend auto and the variable set. The lookup
// must give up within its deadline, and the write must fall back to the variable's key.
TEST(Keyring, NoUsableSecretServiceIsNoticedQuicklyAndTheEnvironmentKeyTakesOver) {
  TempDir dir;
  const std::string env_key = secrets_test::fresh_key();
  SilentSocket silent(dir / "silent.sock");
  ASSERT_TRUE(silent.ok());
  KeyringSession session;
  ASSERT_TRUE(session.ready()) << session.problem();
  KeyringSession stopped;  // its daemon is frozen below
  ASSERT_TRUE(stopped.ready()) << stopped.problem();
  KeyringSession bus_only;  // its daemon is gone below
  ASSERT_TRUE(bus_only.ready()) << bus_only.problem();

  // Both sessions must be ready before their daemons are frozen or ended, so their env() still
  // points at a live bus.
  stopped.freeze_keyring();
  bus_only.end_keyring();

  struct Case {
    const char* what;
    json env;
  };
  const std::vector<Case> cases = {
      {"no bus at all", secrets_test::no_bus_env()},
      {"bus address to a missing socket",
       json{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "missing.sock").string()}}},
      {"bus without a Secret Service", bus_only.env()},
      {"bus that never answers", json{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "silent.sock").string()}}},
      {"frozen daemon", stopped.env()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own store file (s0.enc, s1.enc, …), so a key chosen in one case cannot
    // affect the next.
    const std::string store = (dir / ("s" + std::to_string(n++) + ".enc")).string();
    const json r = run_child({store, "auto", with(c.env, {{"MCP_QUORVEL_KEY", env_key}}),
                              json::array({json::array({"lookup", 300}), json::array({"set", "erp", {{"note", "n"}}})})});
    EXPECT_EQ(r[0]["ok"]["state"], "unusable") << c.what << ": " << r.dump();
    // The lookup asks for a 300 ms deadline; 1500 ms leaves room for starting and timing inside
    // the child.
    EXPECT_LT(r[0]["ms"].get<int>(), 1500) << c.what;
    // The store's own look-up is bounded by the default deadline of about two
    // seconds, then the variable's key is used.
    EXPECT_TRUE(r[1].contains("ok")) << c.what << ": " << r.dump();
    // 4000 ms covers the store's own look-up of about two seconds plus the encryption and the
    // write.
    EXPECT_LT(r[1]["ms"].get<int>(), 4000) << c.what;
    EXPECT_TRUE(opens_with(store, env_key)) << c.what;
  }
}

// Which key each backend takes, when a key is made, and what fails how.
TEST(Keyring, EveryBackendChoosesItsKeyAsDocumented) {
  // A single session serves every case; clear_key at the start of each case returns it to an empty
  // keyring.
  KeyringSession session;
  ASSERT_TRUE(session.ready()) << session.problem();
  const std::string K = secrets_test::fresh_key();  // the keyring's key, when it has one
  const std::string E = secrets_test::fresh_key();  // $MCP_QUORVEL_KEY
  const json set_op = json::array({"set", "erp", {{"note", "n"}}});

  // Each row gives the starting state (backend, keyring, file, variable) and the expected outcome
  // (error of the write, key that opens the file, keyring entry afterwards).
  struct Case {
    const char* what;
    const char* backend;
    const char* keyring;  // "none" (no bus), "empty", "K"
    const char* file;     // "missing", "empty", "K", "E"
    const char* env;      // "" (unset) or "E"
    const char* error;    // expected error of the write, "" for none
    const char* used;     // key that opens the file afterwards: "K", "E", "new", ""
    const char* keyring_after;  // "empty", "K", "new" ("" = not checked)
  };
  // Take the row "keyring makes no key for an existing store": the file is written under E and the
  // keyring is empty. The write fails with NO_KEYRING, the file still opens with E, and the
  // keyring stays empty. A key is created only when no file exists at all.
  const std::vector<Case> cases = {
      {"env without a key", "env", "empty", "missing", "", NO_ENV_KEY, "", "empty"},
      {"env with a key", "env", "empty", "missing", "E", "", "E", "empty"},
      {"env ignores the keyring", "env", "K", "E", "E", "", "E", "K"},
      {"keyring makes a key for a new store", "keyring", "empty", "missing", "E", "", "new", "new"},
      {"keyring uses its key", "keyring", "K", "K", "", "", "K", "K"},
      {"keyring makes no key for a zero-length store", "keyring", "empty", "empty", "", NO_KEYRING, "", "empty"},
      {"keyring makes no key for an existing store", "keyring", "empty", "E", "E", NO_KEYRING, "E", "empty"},
      {"keyring without a Secret Service", "keyring", "none", "missing", "E", NO_KEYRING, "", ""},
      {"auto makes a keyring key even with the variable set", "auto", "empty", "missing", "E", "", "new", "new"},
      {"auto falls back to the variable for an existing store", "auto", "empty", "E", "E", "", "E", "empty"},
      {"auto prefers the keyring's key", "auto", "K", "K", "E", "", "K", "K"},
      {"auto without a Secret Service uses the variable", "auto", "none", "missing", "E", "", "E", ""},
      {"auto without any key", "auto", "none", "missing", "", NO_KEY, "", ""},
      {"auto with a zero-length store and no key", "auto", "empty", "empty", "", NO_KEY, "", "empty"},
      {"any other backend acts as auto", "chest", "empty", "E", "E", "", "E", "empty"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto store = dir / "secrets" / "secrets.enc";
    // This clears any entry left by an earlier case or by the previous iteration's child.
    session.clear_key();
    if (std::string(c.keyring) == "K") {
      ASSERT_EQ(session.secret_tool({"store", "--label=k", "service", "mcp-quorvel", "username", "fernet-key"}, K).status, 0);
    }
    // A zero-length file counts as an existing store: with backend keyring no key is made for it,
    // as the rows with file "empty" show.
    if (std::string(c.file) == "empty") testing_support::write_text(store, "");
    if (std::string(c.file) == "K") write_store(store, K);
    if (std::string(c.file) == "E") write_store(store, E);

    json env = std::string(c.keyring) == "none" ? secrets_test::no_bus_env() : session.env();
    // The variable is set to E or explicitly null, so the child never sees a value from another
    // source.
    env["MCP_QUORVEL_KEY"] = std::string(c.env) == "E" ? json(E) : json(nullptr);
    const json r = run_child({store.string(), c.backend, env, json::array({set_op, json::array({"get", "erp"})})});

    if (*c.error) {
      EXPECT_EQ(r[0].value("error", ""), c.error) << r.dump();
      EXPECT_EQ(r[0].value("kind", ""), "store");
    } else {
      ASSERT_TRUE(r[0].contains("ok")) << r.dump();
      EXPECT_EQ(r[1]["ok"]["note"], "n") << r.dump();
    }
    const std::string after = session.stored_key();
    // For "new" (and ""), the expected key is whatever the keyring holds after the run. For
    // example, with "auto makes a keyring key even with the variable set", the file must open with
    // that fresh entry, and the checks below require it to be 44 characters and to differ from
    // both K and E.
    const std::string key_used = std::string(c.used) == "K" ? K : std::string(c.used) == "E" ? E : after;
    if (*c.used) {
      EXPECT_TRUE(opens_with(store, key_used)) << "file does not open with " << c.used;
    }
    // An empty keyring_after leaves the keyring unchecked; the rows that use it are the ones whose
    // child had no bus.
    const std::string expected_after = c.keyring_after;
    if (expected_after == "empty") {
      EXPECT_EQ(after, "");
    } else if (expected_after == "K") {
      EXPECT_EQ(after, K);
    } else if (expected_after == "new") {
      EXPECT_EQ(after.size(), 44u);
      EXPECT_NE(after, K);
      EXPECT_NE(after, E);
    }
  }
}

// With the wrong key, every reading operation fails with the wrong-key message, including remove
// and set, and the file stays byte for byte as it was.
TEST(Keyring, WrongKeyFailsEveryReadingOperationAndLeavesTheFileAlone) {
  TempDir dir;
  const auto store = dir / "secrets.enc";
  write_store(store, secrets_test::fresh_key());
  const std::string before = testing_support::read_text(store);
  const json ops = json::array({json::array({"list"}), json::array({"exists", "erp"}), json::array({"get", "erp"}),
                                json::array({"describe", "erp"}), json::array({"describe_all"}),
                                json::array({"remove", "erp"}), json::array({"set", "erp", {{"note", "n"}}})});
  // Backend env with no bus; the variable holds a different fresh key than the one that wrote the
  // file.
  const json r = run_child({store.string(), "env",
                            with(secrets_test::no_bus_env(), {{"MCP_QUORVEL_KEY", secrets_test::fresh_key()}}), ops});
  ASSERT_EQ(r.size(), ops.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].value("error", ""), core::WRONG_KEY_MESSAGE) << ops[i].dump();
    EXPECT_EQ(r[i].value("kind", ""), "store");
  }
  EXPECT_EQ(testing_support::read_text(store), before);
}

// When no store file exists, every read answers its empty value without looking for a key,
// although there is neither a keyring nor a variable. Removing answers false, and no file or
// directory is created.
TEST(Keyring, WithoutAStoreFileNothingNeedsAKey) {
  TempDir dir;
  const auto store = dir / "secrets" / "secrets.enc";
  const json ops = json::array({json::array({"list"}), json::array({"exists", "erp"}), json::array({"get", "erp"}),
                                json::array({"describe", "erp"}), json::array({"describe_all"}),
                                json::array({"remove", "erp"})});
  const json r = run_child({store.string(), "keyring", with(secrets_test::no_bus_env(), {{"MCP_QUORVEL_KEY", nullptr}}), ops});
  EXPECT_EQ(r[0]["ok"], json::array());
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_EQ(r[3]["ok"], json::object());
  EXPECT_EQ(r[4]["ok"], json::object());
  EXPECT_EQ(r[5]["ok"], false);
  EXPECT_FALSE(std::filesystem::exists(store));
}

}  // namespace
