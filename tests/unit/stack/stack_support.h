#pragma once
// Shared by the stack tests: a runtime on a fresh stack root with the store
// key in the environment, tool calls as the MCP layer makes them, the audit
// trail, and stand-in server trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/fernet.h"
#include "core/runtime.h"
#include "support/support.h"
#include "support/tools.h"

namespace stack_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

using testing_support::ScopedEnv;

class Stack : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root;
  ScopedEnv key{"MCP_QUORVEL_KEY", core::fernet::generate_key()};

  void SetUp() override {
    root = dir.path() / "stack";
    config::Settings s;
    s.stack_root = root.string();
    s.secret_backend = "env";
    s.python_path = "/usr/bin/python3";
    core::init(s);
  }

  const core::Runtime& rt() const { return core::get_runtime(); }

  // The answer as the agent reads it (the YAML text parsed back).
  json call(const std::string& tool, const json& args = json::object()) {
    auto c = testing_support::call_tool(tool, args);
    EXPECT_FALSE(c.refused) << c.refusal;
    last_text = c.result.text;
    return c.doc;
  }

  // Audit records without their time stamps.
  std::vector<json> audit() const {
    std::vector<json> out;
    std::ifstream in(root / "logs/audit.log");
    for (std::string line; std::getline(in, line);) {
      json rec = json::parse(line);
      rec.erase("ts");
      out.push_back(rec);
    }
    return out;
  }

  void set_profile(const std::string& name, const json& fields) { rt().secrets.set(name, fields); }

  std::string last_text;
};

}  // namespace stack_test
