// The four profile tools, driven as the MCP layer drives them: arguments
// validated against each tool's parameters, then the handler, on a fresh
// stack root with the key in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "harness.h"
#include "tools/catalogue.h"

namespace {

using json = nlohmann::ordered_json;  // member order is part of every answer
using testing_support::read_text;
using testing_support::TempDir;

// Each test gets a fresh stack root and a fresh key in the environment. The process-wide runtime
// is initialised with backend env, so handlers reach the store under that root.
class ProfileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = secrets_test::fresh_key();
    ::setenv("MCP_QUORVEL_KEY", key_.c_str(), 1);
    config::Settings s;
    s.stack_root = root_.path().string();
    s.secret_backend = "env";
    // core::init sets up the runtime that audit() and the later tests reach through
    // core::get_runtime().
    core::init(s);
    tools_ = tools::all_tools();
  }
  // The variable is only unset here, not restored; the next SetUp sets it again.
  void TearDown() override { ::unsetenv("MCP_QUORVEL_KEY"); }

  // Searches the tools by name; an unknown name throws, which fails the test.
  const mcp::Tool& tool(const std::string& name) const {
    for (const auto& t : tools_)
      if (t.name == name) return t;
    throw std::runtime_error("no tool " + name);
  }

  // The structured document of a call; validation errors come back as
  // {"invalid": message}.
  json call(const std::string& name, const json& args = json::object()) {
    // When validation fails the handler never runs, so the store and the audit log are left alone
    // and last_text_ keeps its previous value. Exceptions from the handler propagate to the
    // caller, and the store-error test relies on that.
    const auto& t = tool(name);
    auto v = mcp::validate_arguments(t, args);
    if (!v.args) return json{{"invalid", v.error}};
    mcp::CallContext ctx;
    const auto r = t.handler(*v.args, ctx);
    last_text_ = r.text;
    return r.structured;
  }

  // Parses the audit log one JSON object per line. The "ts" member is removed because it changes
  // from run to run, so whole records can be compared.
  std::vector<json> audit() const {
    std::vector<json> out;
    std::istringstream in(read_text(core::get_runtime().layout.audit_log()));
    for (std::string line; std::getline(in, line);) {
      json rec = json::parse(line);
      rec.erase("ts");
      out.push_back(rec);
    }
    return out;
  }

  TempDir root_;
  std::string key_;
  std::vector<mcp::Tool> tools_;
  std::string last_text_;
};

// The parameters of set_profile must be, in order, name, every known field, then replace. The
// first field defaults to null and replace defaults to false. The description must carry a "-
// field: " line for each known field.
TEST_F(ProfileTools, ParametersAndAnnotationsAreAsAdvertised) {
  std::vector<std::string> names;
  for (const auto& p : tool("set_profile").params) names.push_back(p.name);
  std::vector<std::string> expected{"name"};
  for (auto f : core::KNOWN_FIELDS) expected.emplace_back(f);
  expected.emplace_back("replace");
  EXPECT_EQ(names, expected);
  const auto& set = tool("set_profile");
  EXPECT_TRUE(set.params.front().required);
  EXPECT_TRUE(set.params[1].default_value.is_null());
  EXPECT_EQ(set.params.back().default_value, false);
  for (auto f : core::KNOWN_FIELDS) EXPECT_NE(set.description.find(std::string("- ") + std::string(f) + ": "), std::string::npos) << f;

  EXPECT_TRUE(tool("list_profiles").annotations.read_only);
  EXPECT_TRUE(tool("list_profiles").params.empty());
  EXPECT_TRUE(tool("describe_profile").annotations.read_only);
  EXPECT_FALSE(set.annotations.read_only);
  EXPECT_FALSE(set.annotations.destructive);
  EXPECT_TRUE(tool("delete_profile").annotations.destructive);
}

TEST_F(ProfileTools, CreateUpdateListDescribeAndAudit) {
  EXPECT_EQ(call("list_profiles"), json({{"status", "ok"}, {"count", 0}, {"profiles", json::object()}}));

  // ordered_json keeps insertion order, so comparing dump() output checks member order too.
  const json created = call("set_profile", {{"name", "erp"},
                                            {"kind", "file"},
                                            {"file", "/srv/ib"},
                                            {"ib_user", "admin"},
                                            {"ib_password", "hunter2-secret"}});
  EXPECT_EQ(created.dump(), json({{"status", "ok"},
                                  {"name", "erp"},
                                  {"action", "created"},
                                  {"profile",
                                   {{"kind", "file"}, {"file", "/srv/ib"}, {"ib_user", "admin"}, {"ib_password", "***set***"}}}})
                                .dump());
  // The plaintext password must not appear in the text of the answer either.
  EXPECT_EQ(last_text_.find("hunter2"), std::string::npos);

  // An empty kind skips the kind check and leaves the stored value alone. A new field such as note
  // is appended after the existing ones, which keep their places.
  const json updated = call("set_profile", {{"name", "erp"}, {"note", "main"}, {"kind", ""}});
  EXPECT_EQ(updated["action"], "updated");
  std::vector<std::string> order;
  for (const auto& [k, v] : updated["profile"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"kind", "file", "ib_user", "ib_password", "note"}));
  EXPECT_EQ(updated["profile"]["kind"], "file") << "an empty kind is neither checked nor stored";

  const json only_name = call("set_profile", {{"name", "bare"}});
  EXPECT_EQ(only_name.dump(),
            json({{"status", "ok"}, {"name", "bare"}, {"action", "created"}, {"profile", json::object()}}).dump());
  EXPECT_EQ(call("set_profile", {{"name", "bare"}})["action"], "updated");

  // Without replace, the field is merged onto the empty record "bare". The call that follows it,
  // with replace true, drops srvr and keeps only note.
  const json replaced = call("set_profile", {{"name", "bare"}, {"srvr", "h:1541"}});
  EXPECT_EQ(replaced["profile"], json({{"srvr", "h:1541"}}));
  EXPECT_EQ(call("set_profile", {{"name", "bare"}, {"note", "n"}, {"replace", true}})["profile"], json({{"note", "n"}}));

  const json listed = call("list_profiles");
  EXPECT_EQ(listed["count"], 2);
  // Profiles are listed in name order, so "bare" comes before "erp".
  EXPECT_EQ(listed["profiles"].dump(),
            json({{"bare", {{"note", "n"}}},
                  {"erp",
                   {{"kind", "file"}, {"file", "/srv/ib"}, {"ib_user", "admin"}, {"ib_password", "***set***"}, {"note", "main"}}}})
                .dump());
  EXPECT_EQ(call("describe_profile", {{"name", "erp"}})["profile"], listed["profiles"]["erp"]);
  // Names are case-sensitive; a missing profile is answered as an error document, not thrown.
  EXPECT_EQ(call("describe_profile", {{"name", "ERP"}}),
            json({{"status", "error"}, {"error", "no such profile: 'ERP'"}}));

  const auto records = audit();
  // The six records are the six set_profile calls; list_profiles and describe_profile add none.
  // Audited fields are sorted by name (file, ib_password, ib_user, kind) and omit the empty kind,
  // so the second record lists only note.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], json({{"tool", "set_profile"},
                              {"status", "ok"},
                              {"args", {{"name", "erp"}, {"fields", {"file", "ib_password", "ib_user", "kind"}}}},
                              {"detail", "created"}}));
  EXPECT_EQ(records[1]["args"]["fields"], json({"note"}));
  EXPECT_EQ(records[1]["detail"], "updated");
  EXPECT_EQ(records[2]["args"], json({{"name", "bare"}, {"fields", json::array()}}));
  EXPECT_EQ(records[3]["detail"], "updated");
}

// Deleting a missing profile is answered as an error but audited with status "noop"; a delete
// record has no detail member.
TEST_F(ProfileTools, DeletingTwiceIsOkThenNoSuchProfile) {
  call("set_profile", {{"name", "erp"}, {"note", "n"}});
  EXPECT_EQ(call("delete_profile", {{"name", "erp"}}),
            json({{"status", "ok"}, {"name", "erp"}, {"action", "deleted"}}));
  EXPECT_EQ(call("delete_profile", {{"name", "erp"}}),
            json({{"status", "error"}, {"error", "no such profile: 'erp'"}}));
  const auto records = audit();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], json({{"tool", "delete_profile"}, {"status", "ok"}, {"args", {{"name", "erp"}}}}));
  EXPECT_EQ(records[2], json({{"tool", "delete_profile"}, {"status", "noop"}, {"args", {{"name", "erp"}}}}));
}

// Value errors from the handler and parameter errors from validation are both answered, yet
// neither creates the audit log or the secrets file.
TEST_F(ProfileTools, InvalidInputTouchesNeitherStoreNorAudit) {
  struct Case {
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"name", "erp"}, {"kind", "File"}}, "kind must be 'file' or 'server'"},
      {{{"name", "erp"}, {"kind", "infobase"}}, "kind must be 'file' or 'server'"},
      {{{"name", "erp"}, {"dbms", "PostgreSQL"}}, "dbms must be 'postgresql' or 'mssql'"},
      {{{"name", "erp"}, {"dbms", "pg"}, {"ib_password", "x"}}, "dbms must be 'postgresql' or 'mssql'"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("set_profile", c.args), json({{"status", "error"}, {"error", c.message}}));
  EXPECT_EQ(call("set_profile", {{"kind", "file"}})["invalid"], "missing required parameter 'name'");
  EXPECT_EQ(call("set_profile", {{"name", "erp"}, {"password", "x"}})["invalid"], "unknown parameter 'password'");
  EXPECT_FALSE(std::filesystem::exists(core::get_runtime().layout.audit_log()));
  EXPECT_FALSE(std::filesystem::exists(core::get_runtime().layout.secrets_file()));
}

TEST_F(ProfileTools, StoreErrorsOfSetAreAnsweredAndAuditedOthersFailTheCall) {
  ::unsetenv("MCP_QUORVEL_KEY");
  // Without the variable, set_profile answers a store error. It is audited with the name alone,
  // without a fields member, and with the message as detail.
  const json no_key = call("set_profile", {{"name", "erp"}, {"ib_password", "x"}});
  EXPECT_EQ(no_key["status"], "error");
  EXPECT_EQ(no_key["error"].get<std::string>().rfind("secret_backend=env but $MCP_QUORVEL_KEY is not set.", 0), 0u);
  auto records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], json({{"tool", "set_profile"},
                              {"status", "error"},
                              {"args", {{"name", "erp"}}},
                              {"detail", no_key["error"]}}));

  // A store written with another key: every tool that reads it fails the
  // call with the store's message, and nothing is audited.
  ::setenv("MCP_QUORVEL_KEY", secrets_test::fresh_key().c_str(), 1);
  // The runtime's secrets file is written directly under another key, then the fixture's key is
  // put back, so the runtime now holds a key that cannot open the file.
  core::SecretStore(core::get_runtime().layout.secrets_file(), "env").set("erp", core::Record{{"note", "n"}});
  ::setenv("MCP_QUORVEL_KEY", key_.c_str(), 1);
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"list_profiles", json::object()},
           {"describe_profile", {{"name", "erp"}}},
           {"set_profile", {{"name", "erp"}, {"note", "m"}}},
           {"delete_profile", {{"name", "erp"}}}}) {
    try {
      call(name, args);
      ADD_FAILURE() << name << " answered instead of failing";
    } catch (const core::SecretStoreError& e) {
      EXPECT_STREQ(e.what(), core::WRONG_KEY_MESSAGE) << name;
    }
  }
  // Only the earlier no-key record is in the log; the throwing calls were not audited.
  EXPECT_EQ(audit().size(), 1u);
}

// The three passwords must appear neither in any file under the stack root nor in any answer text,
// yet the runtime store must still return them.
TEST_F(ProfileTools, SecretsAppearNowhereOnDiskOrInAnswers) {
  const std::string secrets[] = {"hunter2-ib", "hunter2-cluster", "hunter2-db"};
  call("set_profile", {{"name", "erp"},
                       {"kind", "server"},
                       {"ib_password", secrets[0]},
                       {"cluster_password", secrets[1]},
                       {"db_password", secrets[2]}});
  std::string answers = last_text_;
  call("list_profiles");
  answers += last_text_;
  call("describe_profile", {{"name", "erp"}});
  answers += last_text_;
  call("set_profile", {{"name", "erp"}, {"note", "n"}});
  answers += last_text_;

  std::string on_disk;
  // This concatenates every regular file under the root, including the encrypted store and the
  // audit log.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
    if (e.is_regular_file()) on_disk += read_text(e.path());
  for (const auto& s : secrets) {
    EXPECT_EQ(on_disk.find(s), std::string::npos) << s;
    EXPECT_EQ(answers.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(core::get_runtime().secrets.get("erp").value()["db_password"], secrets[2]);
}

}  // namespace
