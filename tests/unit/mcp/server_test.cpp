// Assembly of the product server: identity, instructions, catalogue.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "support/support.h"
#include "tools/catalogue.h"
#include "tools/server.h"

using namespace mcp_test;
namespace ts = testing_support;

namespace {

// The word must be bounded by a character outside [a-z_] or by either end of the text. For
// example, "ping" matches in "ping, then" but not in "ping_all". The word goes into the pattern as
// it is.
bool names_word(const std::string& text, std::string_view word) {
  return std::regex_search(text, std::regex("(^|[^a-z_])" + std::string(word) + "([^a-z_]|$)"));
}

// Splits on blank lines, "\n\n". A trailing "\n\n" yields a final empty paragraph: for example,
// "a\n\n" gives {"a", ""}. Text without a blank line gives a single paragraph.
std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find("\n\n", start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

TEST(Assembly, InstructionsNameEveryToolButProvisionRuntime) {
  const std::string text = tools::server_instructions("/srv/stack");
  const auto paras = paragraphs(text);
  // There must be exactly eight paragraphs, each one line with no line break inside, so none of
  // them is empty.
  ASSERT_EQ(paras.size(), 8u) << text;
  for (const auto& p : paras) {
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(p.find('\n'), std::string::npos) << p;
  }
  EXPECT_TRUE(paras[0].starts_with("Provisioning and operations agent for a 1C:Enterprise server."));
  EXPECT_NE(paras[0].find("/srv/stack"), std::string::npos);
  EXPECT_TRUE(paras[0].ends_with(
      "Credentials live in named profiles on this host and are never returned by any tool — reference them by name."));
  EXPECT_NE(paras[2].find("DEFAULT TO DRY-RUN"), std::string::npos);
  EXPECT_NE(paras[2].find("pass execute=true to actually run"), std::string::npos);
  EXPECT_NE(paras[6].find("ibcmd needs the 1C server components — absent on client-only hosts."), std::string::npos);
  EXPECT_NE(paras[7].find("(gated — dry-run default, optional allowlist, audited)"), std::string::npos);
  for (auto name : tools::CATALOGUE) {
    // provision_runtime must not be named anywhere in the instructions; every other catalogue name
    // must be.
    if (name == "provision_runtime")
      EXPECT_FALSE(names_word(text, name));
    else
      EXPECT_TRUE(names_word(text, name)) << name;
  }
  // the groups: 1C operations are catalogue numbers 9 to 17, direct-DBMS ones 34 to 39
  for (std::size_t i = 8; i < 17; ++i) EXPECT_TRUE(names_word(paras[3], tools::CATALOGUE[i])) << tools::CATALOGUE[i];
  for (std::size_t i = 33; i < 39; ++i) EXPECT_TRUE(names_word(paras[6], tools::CATALOGUE[i])) << tools::CATALOGUE[i];
}

TEST(Assembly, CreateServerShowsTheResolvedStackRootAndListsTheCatalogue) {
  ts::TempDir dir;
  // The "a/../root" path checks that the root is resolved before it is shown. The "a" directory
  // never has to exist.
  config::Settings s = config::load_settings(std::nullopt, config::Overrides{(dir / "a/../root").string()});
  auto server = tools::create_server(s);
  ASSERT_TRUE(std::filesystem::is_directory(dir / "root"));
  EXPECT_EQ(server->info().name, "mcp-quorvel");
  EXPECT_EQ(server->info().version, QUORVEL_VERSION);
  const std::string root = std::filesystem::canonical(dir / "root").string();
  // The resolved root must appear in the first paragraph with a space on each side.
  EXPECT_NE(paragraphs(server->info().instructions)[0].find(" " + root + " "), std::string::npos)
      << server->info().instructions;

  Inbox inbox;
  server->handle(server->new_session(), request(1, "tools/list"), inbox.reply());
  const auto r = inbox.response(1);
  ASSERT_TRUE(r);
  std::vector<std::string> listed;
  for (const auto& t : (*r)["result"]["tools"]) listed.push_back(t["name"]);
  const auto expected = tools::all_tools();
  ASSERT_EQ(listed.size(), expected.size());
  // Steps through the catalogue and advances at each time the next listed name matches. Reaching
  // the end of the list proves the list follows catalogue order, with no names outside the
  // catalogue.
  std::size_t at = 0;
  for (auto name : tools::CATALOGUE)
    if (at < listed.size() && listed[at] == name) ++at;
  EXPECT_EQ(at, listed.size()) << "tools/list is not in catalogue order";
}

}  // namespace
