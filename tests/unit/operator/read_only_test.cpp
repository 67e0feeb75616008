// Read-only mode: the guard over the whole catalogue as served, the settings
// and command line that switch it on, and what it leaves untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../mcp/child.h"
#include "config/settings.h"
#include "core/runtime.h"
#include "mcp/server.h"
#include "support/support.h"
#include "tools/catalogue.h"
#include "tools/server.h"
#include "util/yaml.h"

namespace ts = testing_support;
using mcp::json;

namespace {

// Values that pass validation for every parameter; the handlers may well
// answer with an error of their own, which is fine: only the guard is judged.
json arguments_for(const mcp::Tool& tool, std::optional<bool> execute) {
  json args = json::object();
  for (const auto& p : tool.params) {
    if (!p.required) continue;
    switch (p.type) {
      case mcp::ParamType::String: args[p.name] = "x"; break;
      case mcp::ParamType::Integer: args[p.name] = 1; break;
      case mcp::ParamType::Boolean: args[p.name] = false; break;
      case mcp::ParamType::StringList: args[p.name] = json::array({"x"}); break;
    }
  }
  if (execute) args["execute"] = *execute;
  return args;
}

bool has_execute(const mcp::Tool& t) {
  for (const auto& p : t.params)
    if (p.name == "execute") return true;
  return false;
}

struct Called {
  std::string text;
  bool threw = false;
};

Called call(const mcp::Tool& tool, const json& arguments) {
  auto v = mcp::validate_arguments(tool, arguments);
  if (!v.args) throw std::runtime_error(tool.name + ": " + v.error);
  mcp::CallContext ctx;
  try {
    return {tool.handler(*v.args, ctx).text, false};
  } catch (const std::exception& e) {
    // A failure that escapes a handler is a failed call, not a refusal.
    return {e.what(), true};
  }
}

// The refusal's message, or "" when the call was not refused.
std::string refusal(const Called& c) {
  if (c.threw) return "";
  const auto doc = util::yaml::load(c.text);
  if (!doc.is_object() || doc.value("status", "") != "error") return "";
  const std::string e = doc.value("error", "");
  return e.starts_with("read-only mode is on (setting 'read_only'): ") ? e : "";
}
bool refused(const Called& c) { return !refusal(c).empty(); }

std::vector<json> audit_records(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

class ReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Settings s;
    s.stack_root = (dir / "root").string();
    s.read_only = true;
    s.secret_backend = "env";
    server = tools::create_server(s);
  }
  ts::TempDir dir;
  std::unique_ptr<mcp::Server> server;
};

// Every tool that can change the host is refused when it would act, and
// audited as refused; every dry run and every read-only tool still reaches
// its handler. Runs over whatever the catalogue holds, so tools added later
// are covered by the same rule.
TEST_F(ReadOnly, GuardCoversTheWholeCatalogue) {
  const auto& served = server->tools();
  ASSERT_EQ(served.size(), tools::all_tools().size());
  std::set<std::string> changing;
  for (const auto& t : served) {
    SCOPED_TRACE(t.name);
    if (t.annotations.read_only) {
      EXPECT_EQ(t.description.find("READ-ONLY MODE"), std::string::npos);
      EXPECT_FALSE(refused(call(t, arguments_for(t, std::nullopt))));
      continue;
    }
    changing.insert(t.name);
    EXPECT_NE(t.description.find("READ-ONLY MODE"), std::string::npos) << t.description;
    const Called acting = call(t, arguments_for(t, has_execute(t) ? std::optional(true) : std::nullopt));
    EXPECT_TRUE(refused(acting)) << acting.text;
    EXPECT_FALSE(acting.threw);
    EXPECT_NE(refusal(acting).find("'" + t.name + "'"), std::string::npos) << acting.text;
    if (has_execute(t)) {
      EXPECT_FALSE(refused(call(t, arguments_for(t, false)))) << "a dry run must still be answered";
    }
  }
  // The catalogue's known writers are among the guarded ones, however their
  // families annotate the rest.
  for (const char* name : {"set_profile", "delete_profile", "run_shell", "load_extension", "install_mcp_server",
                           "provision_runtime"})
    if (std::any_of(served.begin(), served.end(), [&](const mcp::Tool& t) { return t.name == name; })) {
      EXPECT_TRUE(changing.count(name)) << name;
    }

  std::size_t refusals = 0;
  for (const auto& r : audit_records(core::get_runtime().audit.path)) {
    if (r["status"] != "refused") continue;
    ++refusals;
    EXPECT_TRUE(changing.count(r["tool"].get<std::string>())) << r.dump();
    EXPECT_EQ(r["detail"], "read_only");
  }
  EXPECT_EQ(refusals, changing.size());
}

// The guard must stop the call before anything happens, and its audit
// record must not carry the secrets the call was given.
TEST_F(ReadOnly, RefusedCallsChangeNothingAndAuditMasked) {
  const auto find = [&](const std::string& name) -> const mcp::Tool& {
    for (const auto& t : server->tools())
      if (t.name == name) return t;
    throw std::runtime_error("no tool " + name);
  };
  const auto marker = dir / "touched";
  const Called shell = call(find("run_shell"), {{"command", "touch '" + marker.string() + "'"}, {"execute", true}});
  EXPECT_TRUE(refused(shell)) << shell.text;
  EXPECT_FALSE(std::filesystem::exists(marker));

  const Called profile =
      call(find("set_profile"), {{"name", "demo"}, {"kind", "file"}, {"file", "/x"}, {"ib_password", "hunter2-secret"}});
  EXPECT_TRUE(refused(profile)) << profile.text;
  EXPECT_FALSE(std::filesystem::exists(dir / "root" / "secrets" / "secrets.enc"));
  const std::string log = ts::read_text(core::get_runtime().audit.path);
  EXPECT_EQ(log.find("hunter2-secret"), std::string::npos) << log;

  // Dry run of the same shell line: answered, still nothing run.
  const Called dry = call(find("run_shell"), {{"command", "touch '" + marker.string() + "'"}});
  EXPECT_FALSE(refused(dry)) << dry.text;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ReadOnly, InstructionsSayItAndAnnotationsStayHonest) {
  const std::string& text = server->info().instructions;
  EXPECT_NE(text.find("READ-ONLY MODE is on (setting read_only)"), std::string::npos) << text;
  EXPECT_EQ(tools::server_instructions("/s").find("READ-ONLY"), std::string::npos);
  const auto plain = tools::all_tools();
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto& a = plain[i].annotations;
    const auto& b = server->tools()[i].annotations;
    EXPECT_EQ(std::tie(a.read_only, a.destructive, a.idempotent, a.open_world),
              std::tie(b.read_only, b.destructive, b.idempotent, b.open_world))
        << plain[i].name;
  }
}

TEST(ReadOnlyRule, Table) {
  auto tool = [](bool read_only, std::optional<bool> execute_default) {
    mcp::Tool t{"t", "d", {}, {}, nullptr};
    t.annotations.read_only = read_only;
    if (execute_default) t.params.push_back(mcp::optional("execute", mcp::ParamType::Boolean, *execute_default));
    return t;
  };
  struct Case {
    bool read_only;
    std::optional<bool> execute_default;
    json args;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, json::object(), true},
      {true, true, json::object(), true},
      {false, std::nullopt, json::object(), false},
      {false, false, json::object(), true},              // default dry run
      {false, false, {{"execute", true}}, false},
      {false, true, json::object(), false},               // acts by default
      {false, true, {{"execute", false}}, true},
  };
  for (const auto& c : cases) {
    const auto t = tool(c.read_only, c.execute_default);
    auto v = mcp::validate_arguments(t, c.args);
    ASSERT_TRUE(v.args);
    EXPECT_EQ(tools::read_only_allows(t, *v.args), c.allowed) << c.read_only << " " << c.args.dump();
  }
}

TEST(ReadOnlySettings, FileKeyAndFlagSwitchItOn) {
  ts::TempDir dir;
  const auto file = dir / "q.yaml";
  ts::write_text(file, "stack_root: /s\nread_only: yes\n");
  EXPECT_TRUE(config::load_settings(file.string(), {}).read_only);
  ts::write_text(file, "stack_root: /s\n");
  EXPECT_FALSE(config::load_settings(file.string(), {}).read_only);
  config::Overrides o;
  o.read_only = true;
  EXPECT_TRUE(config::load_settings(file.string(), o).read_only);
}

// The command-line flag reaches the served catalogue.
TEST(ReadOnlySettings, FlagGuardsTheServedBinary) {
  ts::TempDir dir;
  const auto marker = dir / "touched";
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const json callmsg = {{"jsonrpc", "2.0"},
                        {"id", 2},
                        {"method", "tools/call"},
                        {"params",
                         {{"name", "run_shell"},
                          {"arguments", {{"command", "touch '" + marker.string() + "'"}, {"execute", true}}}}}};
  const auto r = ts::run_program({ts::quorvel_bin(), "--stack-root", (dir / "root").string(), "--transport", "stdio",
                                  "--read-only"},
                                 init + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                                     callmsg.dump() + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("read-only mode is on"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("READ-ONLY MODE is on"), std::string::npos) << "instructions";
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
