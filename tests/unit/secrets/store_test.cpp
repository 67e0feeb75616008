// The store itself, with the key from the environment (backend env never
// touches a keyring, so these run in-process): the file format, the record
// semantics, what it reads, and concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "core/fernet.h"
#include "core/secrets.h"
#include "harness.h"

namespace {

using core::Record;
using core::SecretStore;
using secrets_test::json;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// $MCP_QUORVEL_KEY for the duration of a test.
class EnvKey {
 public:
  // Remembers the variable's previous value and restores it on destruction, or unsets it if there
  // was none. Nested scopes, as in the cipher test, depend on this.
  explicit EnvKey(const std::string& key) {
    if (const char* old = std::getenv("MCP_QUORVEL_KEY")) old_ = old;
    ::setenv("MCP_QUORVEL_KEY", key.c_str(), 1);
  }
  ~EnvKey() {
    if (old_)
      ::setenv("MCP_QUORVEL_KEY", old_->c_str(), 1);
    else
      ::unsetenv("MCP_QUORVEL_KEY");
  }
  EnvKey(const EnvKey&) = delete;
  EnvKey& operator=(const EnvKey&) = delete;

 private:
  std::optional<std::string> old_;
};

// Decrypts the file with `key`; it throws on a wrong key instead of returning text.
std::string plaintext(const std::filesystem::path& file, const std::string& key) {
  return core::fernet::Fernet(key).decrypt(read_text(file));
}

TEST(Store, FileIsOneTokenOverOneLineOfAsciiJson) {
  TempDir dir;
  const std::string key = secrets_test::fresh_key();
  EnvKey env(key);
  const auto file = dir / "secrets" / "secrets.enc";
  const SecretStore store(file, "env");
  store.set("erp", Record{{"kind", "file"}, {"note", "бух 𝄞 \"q\"\n\x01"}});
  store.set("crm", Record{{"ib_password", "p"}, {"port", 1541}, {"tags", {"a", true}}});

  const std::string token = read_text(file);
  // The file is a single Fernet token: it starts with the token prefix and holds no spaces or line
  // breaks.
  EXPECT_EQ(token.rfind("gAAAAA", 0), 0u);
  EXPECT_EQ(token.find_first_of("\r\n "), std::string::npos);
  EXPECT_EQ(plaintext(file, key),
            R"({"version": 1, "profiles": {"erp": {"kind": "file", "note": "\u0431\u0443\u0445 \ud834\udd1e \"q\"\n\u0001"}, )"
            R"("crm": {"ib_password": "p", "port": 1541, "tags": ["a", true]}}})");

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The lock file stays beside the store, and nothing else may remain, such as a temporary file
  // from the write.
  EXPECT_EQ(names, (std::vector<std::string>{"secrets.enc", "secrets.enc.lock"})) << "no temporary file is left";

  // The independent implementation reads the file and would write the very
  // same text for the document it finds.
  const auto py = testing_support::run_program(
      {secrets_test::python(), "-c",
       "import sys, json\n"
       "from cryptography.fernet import Fernet\n"
       "p = Fernet(sys.argv[1].encode()).decrypt(open(sys.argv[2], 'rb').read()).decode()\n"
       "print(json.dumps(json.loads(p)) == p, sorted(json.loads(p)['profiles']))\n",
       key, file.string()});
  // "True" means Python's json.dumps reproduces the plaintext exactly from its parsed form.
  EXPECT_EQ(py.out, "True ['crm', 'erp']\n") << py.err;
}

// The Python side writes with json.dumps defaults, that is, ASCII escapes for the Cyrillic names
// and values. The store must read that back as the same text.
TEST(Store, ReadsAStoreWrittenByAnIndependentImplementation) {
  TempDir dir;
  const std::string key = secrets_test::fresh_key();
  EnvKey env(key);
  const auto file = dir / "secrets.enc";
  const auto py = testing_support::run_program(
      {secrets_test::python(), "-c",
       "import sys, json\n"
       "from cryptography.fernet import Fernet\n"
       "doc = {'version': 1, 'profiles': {'бух': {'kind': 'file', 'ib_password': 'пароль'}, 'B': {}}}\n"
       "open(sys.argv[2], 'wb').write(Fernet(sys.argv[1].encode()).encrypt(json.dumps(doc).encode()))\n",
       key, file.string()});
  ASSERT_EQ(py.status, 0) << py.err;
  const SecretStore store(file, "env");
  EXPECT_EQ(store.list_names(), (std::vector<std::string>{"B", "бух"}));
  EXPECT_EQ(store.get("бух").value(), (Record{{"kind", "file"}, {"ib_password", "пароль"}}));
  EXPECT_EQ(store.describe("бух"), (Record{{"kind", "file"}, {"ib_password", "***set***"}}));
}

TEST(Store, SetMergesOrReplacesAndKeepsFirstSetOrder) {
  TempDir dir;
  EnvKey env(secrets_test::fresh_key());
  const SecretStore store(dir / "secrets.enc", "env");
  struct Step {
    const char* what;
    const char* name;
    Record fields;
    bool replace;
    Record shown;  // what set returns
  };
  const std::vector<Step> steps = {
      {"first set", "erp",
       Record{{"kind", "file"}, {"file", "/ib"}, {"ib_user", "u"}, {"ib_password", "p"}}, false,
       Record{{"kind", "file"}, {"file", "/ib"}, {"ib_user", "u"}, {"ib_password", "***set***"}}},
      {"update keeps places, adds last", "erp", Record{{"note", "n"}, {"kind", "server"}}, false,
       Record{{"kind", "server"}, {"file", "/ib"}, {"ib_user", "u"}, {"ib_password", "***set***"}, {"note", "n"}}},
      {"empty and absent values never clear", "erp", Record{{"file", ""}, {"ib_user", nullptr}, {"ib_password", ""}},
       false, Record{{"kind", "server"}, {"file", "/ib"}, {"ib_user", "u"}, {"ib_password", "***set***"}, {"note", "n"}}},
      {"replace keeps only what is passed", "erp", Record{{"kind", nullptr}, {"note", "only"}}, true,
       Record{{"note", "only"}}},
      {"nothing to set still stores an empty record", "empty", Record{{"kind", nullptr}, {"file", ""}}, false,
       Record::object()},
      {"any field and any value", "odd",
       Record{{"port", 1541}, {"tags", {"a"}}, {"api_key", "k"}, {"flag", false}, {"DB_PWD", 0}, {"monkey", "m"}}, false,
       Record{{"port", 1541}, {"tags", {"a"}}, {"api_key", "***set***"}, {"flag", false}, {"DB_PWD", 0},
              {"monkey", "***set***"}}},
  };
  // set returns the merged record in redacted form, the same as describe would show it.
  for (const auto& s : steps) EXPECT_EQ(store.set(s.name, s.fields, s.replace), s.shown) << s.what;

  EXPECT_EQ(store.get("erp").value(), (Record{{"note", "only"}}));
  EXPECT_TRUE(store.exists("empty"));
  EXPECT_EQ(store.get("empty").value(), Record::object());
  EXPECT_EQ(store.get("odd").value()["api_key"], "k");
  EXPECT_EQ(store.describe("nobody"), Record::object());
  EXPECT_FALSE(store.get("nobody").has_value());

  // The optional out-parameter tells whether the name existed before this call.
  bool existed = true;
  store.set("new", Record::object(), false, &existed);
  EXPECT_FALSE(existed);
  store.set("new", Record::object(), false, &existed);
  EXPECT_TRUE(existed);
}

// Redaction goes by the field name, not the value. The note mentioning a password stays, while
// Passive is hidden. Empty strings, false and null stay as they are, even under secret names. Any
// other value becomes the string marker, including a list or a number.
TEST(Store, RedactionHidesEverySecretLookingFieldThatHoldsSomething) {
  const Record record{{"kind", "server"},   {"ib_password", "p"}, {"cluster_password", ""}, {"db_password", false},
                      {"API_Key", "k"},     {"token", nullptr},   {"Passive", "yes"},       {"pwd_list", {"x"}},
                      {"secret_n", 5},      {"note", "password is in the vault"}};
  const Record shown = core::redact(record);
  EXPECT_EQ(shown, (Record{{"kind", "server"},
                           {"ib_password", "***set***"},
                           {"cluster_password", ""},
                           {"db_password", false},
                           {"API_Key", "***set***"},
                           {"token", nullptr},
                           {"Passive", "***set***"},
                           {"pwd_list", "***set***"},
                           {"secret_n", "***set***"},
                           {"note", "password is in the vault"}}));
  std::vector<std::string> secret_known;
  for (auto f : core::KNOWN_FIELDS)
    if (core::is_secret_field(f)) secret_known.emplace_back(f);
  // Of the known fields, only the three passwords count as secret.
  EXPECT_EQ(secret_known, (std::vector<std::string>{"ib_password", "cluster_password", "db_password"}));
}

TEST(Store, NamesAreCaseSensitiveAndListedInCodePointOrder) {
  TempDir dir;
  EnvKey env(secrets_test::fresh_key());
  const SecretStore store(dir / "secrets.enc", "env");
  for (const char* n : {"erp", "ERP", "Ärp", "b", "a b"}) store.set(n, Record{{"note", n}});
  // Byte order of UTF-8, which is the same as code-point order: uppercase before lowercase, space
  // (0x20) before "b", and "Ä" after every ASCII name.
  EXPECT_EQ(store.list_names(), (std::vector<std::string>{"ERP", "a b", "b", "erp", "Ärp"}));
  EXPECT_EQ(store.get("ERP").value()["note"], "ERP");
  EXPECT_FALSE(store.exists("Erp"));
  const Record all = store.describe_all();
  std::vector<std::string> order;
  for (const auto& [k, v] : all.items()) order.push_back(k);
  // describe_all yields profiles in the same order as list_names.
  EXPECT_EQ(order, store.list_names());
}

TEST(Store, RemovingTheLastProfileLeavesAnEmptyStoreBehind) {
  TempDir dir;
  const std::string key = secrets_test::fresh_key();
  EnvKey env(key);
  const auto file = dir / "secrets.enc";
  const SecretStore store(file, "env");
  store.set("erp", Record{{"note", "n"}});
  EXPECT_TRUE(store.remove("erp"));
  EXPECT_FALSE(store.remove("erp"));
  // Removing the last profile rewrites the file as an empty document; it does not delete the file.
  EXPECT_EQ(plaintext(file, key), R"({"version": 1, "profiles": {}})");
}

// Missing or unknown versions and a missing profiles member are accepted. A zero-length file reads
// as empty without any decryption.
TEST(Store, ReadsAnyObjectAndRejectsWhatIsNoDocument) {
  TempDir dir;
  const std::string key = secrets_test::fresh_key();
  EnvKey env(key);
  const auto file = dir / "secrets.enc";
  const core::fernet::Fernet f(key);
  struct Case {
    const char* what;
    std::optional<std::string> content;  // the file's bytes; nullopt = a token over `plain`
    std::string plain;
    std::optional<std::vector<std::string>> names;  // nullopt = the read fails
  };
  const std::vector<Case> cases = {
      {"no version", std::nullopt, R"({"profiles": {"a": {}}})", std::vector<std::string>{"a"}},
      {"other version", std::nullopt, R"({"version": 7, "profiles": {"b": {}}})", std::vector<std::string>{"b"}},
      {"no profiles", std::nullopt, R"({"version": 1})", std::vector<std::string>{}},
      {"empty object", std::nullopt, "{}", std::vector<std::string>{}},
      {"zero-length file", std::string(), "", std::vector<std::string>{}},
      {"not an object", std::nullopt, "[1, 2]", std::nullopt},
      {"profiles not an object", std::nullopt, R"({"profiles": [1]})", std::nullopt},
      {"not JSON", std::nullopt, "version=1", std::nullopt},
      {"not UTF-8", std::nullopt, "{\"profiles\": {\"\xff\": {}}}", std::nullopt},
  };
  for (const auto& c : cases) {
    // With content set, the raw bytes are written as they are; otherwise `plain` is encrypted
    // under the test's key.
    write_text(file, c.content ? *c.content : f.encrypt(c.plain));
    const SecretStore store(file, "env");
    if (c.names) {
      EXPECT_EQ(store.list_names(), *c.names) << c.what;
    } else {
      EXPECT_THROW(store.list_names(), std::exception) << c.what;
      // The read must fail, but not with SecretStoreError, which these tests reserve for a wrong
      // key; any other std::exception is accepted.
      try {
        store.list_names();
      } catch (const core::SecretStoreError& e) {
        ADD_FAILURE() << c.what << ": a readable document is no wrong key: " << e.what();
      } catch (const std::exception&) {
      }
    }
  }
}

TEST(Store, TouchesNothingUntilNeededAndKeepsOnlyAWorkingCipher) {
  TempDir dir;
  const auto file = dir / "secrets" / "secrets.enc";
  // Building the store touches nothing on disk; not even the secrets directory is created.
  const SecretStore store(file, "env");
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  {
    EnvKey bad("not a key");
    // A malformed key throws KeyError on first use, and no file is written.
    EXPECT_THROW(store.set("erp", Record{{"note", "n"}}), core::fernet::KeyError);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string first = secrets_test::fresh_key();
  {
    EnvKey good(first);
    store.set("erp", Record{{"note", "n"}});
  }
  {
    // The cipher is fixed once built: a changed variable has no effect.
    EnvKey other(secrets_test::fresh_key());
    store.set("crm", Record{{"note", "c"}});
    EXPECT_EQ(store.list_names(), (std::vector<std::string>{"crm", "erp"}));
  }
  // The whole file still opens with the first key, so the second set used the cipher that was
  // built first.
  EXPECT_NO_THROW(plaintext(file, first));
}

// Four processes with six threads each, 24 writers in all, each set one profile under the shared
// lock. Every profile must survive, with the password the child gives it, "pw-" plus its name.
TEST(Store, ConcurrentWritersInSeveralProcessesAndThreadsLoseNothing) {
  TempDir dir;
  const std::string key = secrets_test::fresh_key();
  const auto file = dir / "secrets" / "secrets.enc";
  constexpr int processes = 4, threads = 6;
  std::vector<secrets_test::Running> running;
  for (int p = 0; p < processes; ++p) {
    json names = json::array();
    for (int t = 0; t < threads; ++t) names.push_back("p" + std::to_string(p) + "t" + std::to_string(t));
    // The bus address is unset as well, so the children stay away from any keyring.
    secrets_test::ChildRequest req{file.string(), "env",
                                   json{{"MCP_QUORVEL_KEY", key}, {"DBUS_SESSION_BUS_ADDRESS", nullptr}},
                                   json::array({json::array({"set_threads", names})})};
    // All children are started before any is collected, so their writes overlap.
    running.push_back(secrets_test::start_child(req, dir / ("out" + std::to_string(p))));
  }
  for (const auto& r : running) {
    const json result = secrets_test::collect(r);
    EXPECT_TRUE(result[0].contains("ok")) << result.dump();
  }
  EnvKey env(key);
  const SecretStore store(file, "env");
  const auto names = store.list_names();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(processes * threads));
  for (const auto& n : names) EXPECT_EQ(store.get(n).value()["ib_password"], "pw-" + n);
}

}  // namespace
