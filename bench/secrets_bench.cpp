// The credential profile tools on a real store: listing 100 profiles and one
// set_profile (lock, read, decrypt, encrypt, durable replace), through the
// tool handlers as the server calls them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/settings.h"
#include "core/fernet.h"
#include "core/runtime.h"
#include "tools/catalogue.h"

namespace {

// Each benchmark builds its own store in a fresh temporary directory, so runs share no profiles.
struct Stack {
  std::filesystem::path root;
  std::vector<mcp::Tool> tools;

  Stack() {
    // mkdtemp replaces the XXXXXX in place, which is why the string's own writable buffer is
    // passed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    ::setenv("MCP_QUORVEL_KEY", core::fernet::generate_key().c_str(), 1);
    config::Settings s;
    s.stack_root = root.string();
    s.secret_backend = "env";
    // Initialisation takes the settings filled in above, and the tool list is fetched only after
    // it.
    core::init(s);
    tools = tools::all_tools();
  }
  // Removal uses an error code so that a failure cannot throw from the destructor.
  ~Stack() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Finds the tool by name and runs its arguments through validate_arguments before the handler,
  // so validation is part of each timed call; an unknown name throws.
  mcp::ToolResult call(const std::string& name, const mcp::json& args) {
    for (const auto& t : tools) {
      if (t.name != name) continue;
      auto v = mcp::validate_arguments(t, args);
      mcp::CallContext ctx;
      return t.handler(*v.args, ctx);
    }
    throw std::runtime_error("no tool " + name);
  }
};

// Creates count profiles named ib0 up to ib(count − 1), each with its own password.
void fill(Stack& stack, int count) {
  for (int i = 0; i < count; ++i)
    stack.call("set_profile", {{"name", "ib" + std::to_string(i)},
                               {"kind", "server"},
                               {"srvr", "cluster.example:1541"},
                               {"ref", "ib" + std::to_string(i)},
                               {"ib_user", "admin"},
                               {"ib_password", "secret-" + std::to_string(i)},
                               {"note", "benchmark profile"}});
}

void BM_list_profiles(benchmark::State& state) {
  Stack stack;
  fill(stack, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(stack.call("list_profiles", mcp::json::object()));
}
BENCHMARK(BM_list_profiles)->Arg(100)->Unit(benchmark::kMillisecond);

// Each iteration updates ib0 with a different note, so every call writes a changed profile; the 5
// and 100 arguments compare one update in a small and a large store.
void BM_set_profile(benchmark::State& state) {
  Stack stack;
  fill(stack, static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        stack.call("set_profile", {{"name", "ib0"}, {"note", "update " + std::to_string(i++)}}));
}
BENCHMARK(BM_set_profile)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
