// The wire writer every answer goes through, and the worker pool's growth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "mcp/protocol.h"
#include "mcp/worker_pool.h"
#include "util/json_text.h"
#include "util/text.h"

using mcp::json;

namespace {

TEST(Wire, EscapesTextAsJsonRequires) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and back\\slash", R"("quote \" and back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"Привет, мир", "\"Привет, мир\""},
      {"emoji \xF0\x9F\x98\x80!", "\"emoji \xF0\x9F\x98\x80!\""},
      // Stray bytes become U+FFFD, one each, and the rest survives.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a UTF-16 surrogate is not UTF-8
      // Specials at every offset of an eight-byte stride.
      {"0123456\"89abcdef", R"("0123456\"89abcdef")"},
      {"01234567\\9abcdef", R"("01234567\\9abcdef")"},
      {"0123456789abcde\n", R"("0123456789abcde\n")"},
      {"0123456789abcdeЖ", "\"0123456789abcdeЖ\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::to_text(json(c.in)), c.out) << c.in;
}

TEST(Wire, DocumentsReadBackIdentically) {
  json doc = json::object();
  doc["jsonrpc"] = "2.0";
  doc["id"] = 7;
  doc["big"] = std::numeric_limits<std::uint64_t>::max();
  doc["neg"] = -42;
  doc["pi"] = 3.25;
  doc["whole"] = 100.0;
  doc["tiny"] = 1e-300;
  doc["list"] = json::array({true, false, nullptr, json::object(), json::array()});
  doc["nested"] = json{{"z", 1}, {"a", "текст"}};
  const std::string text = mcp::to_text(doc);
  EXPECT_EQ(json::parse(text), doc);
  EXPECT_NE(text.find(R"("whole":100.0)"), std::string::npos) << text;  // a float stays a float
  EXPECT_LT(text.find("\"z\""), text.find("\"a\"")) << "member order is kept";
  EXPECT_EQ(mcp::to_text(json(std::nan(""))), "null");

  // Random texts, control characters and non-ASCII included, survive.
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"a", "b", "\"", "\\", "\n", "\x01", " ", "Ж", "ё", "€", "abcdefghij"};
  for (int round = 0; round < 500; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    EXPECT_EQ(json::parse(mcp::to_text(json(s))).get<std::string>(), s);
  }
}

// The writer scans eight bytes at a time; it must write what a writer that
// looks at every byte would, whatever the bytes and wherever they fall.
TEST(Wire, AnyBytesAreWrittenAsAByteAtATimeWriterWould) {
  const auto slow = [](std::string_view s, bool escape_del) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t n = util::utf8_sequence_length(s, i);
        out += n ? std::string(s.substr(i, n)) : std::string("\xEF\xBF\xBD");
        i += n ? n : 1;
        continue;
      }
      static const std::map<char, std::string> named = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
                                                        {'\t', "\\t"}, {'\b', "\\b"}, {'\f', "\\f"}};
      if (const auto it = named.find(static_cast<char>(c)); it != named.end()) out += it->second;
      else if (c < 0x20 || (c == 0x7F && escape_del)) out += fmt::format("\\u{:04x}", c);
      else out += static_cast<char>(c);
      ++i;
    }
    return out + "\"";
  };
  std::mt19937 rng(2024);
  const std::vector<std::string> pieces = {"a", "0123456789abcdefgh", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
                                           "Ж", "€", "\xF0\x9F\x98\x80", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    const std::string shown = json(s).dump(-1, ' ', true, json::error_handler_t::replace);
    ASSERT_EQ(mcp::to_text(json(s)), slow(s, false)) << shown;
    ASSERT_EQ(util::json_line(json(s)), slow(s, true)) << shown;  // the audit records' form
  }
}

TEST(WorkerPool, BurstOfQuickJobsIsServedByTheThreadsThereAre) {
  mcp::WorkerPool pool(2, 64, std::chrono::seconds(30), std::chrono::seconds(2));
  std::atomic<int> done{0};
  for (int i = 0; i < 2000; ++i) pool.submit([&] { done.fetch_add(1); });
  pool.shutdown();
  EXPECT_EQ(done.load(), 2000);
  EXPECT_LE(pool.threads(), 2u);
}

TEST(WorkerPool, SlowJobsDoNotHoldUpAQuickOneForLong) {
  // Two threads, both held by slow jobs: the quick job still runs, on a
  // thread added once it has waited.
  mcp::WorkerPool pool(2, 8, std::chrono::seconds(30), std::chrono::milliseconds(2));
  std::atomic<bool> release{false};
  std::atomic<int> slow_running{0};
  for (int i = 0; i < 2; ++i)
    pool.submit([&] {
      slow_running.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (slow_running.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> quick{false};
  pool.submit([&] { quick = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!quick.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(quick.load()) << "the quick job waited behind the slow ones";
  EXPECT_EQ(pool.threads(), 3u);
  release = true;
  pool.shutdown();
}

TEST(WorkerPool, EagerPoolStartsAThreadPerWaitingJob) {
  mcp::WorkerPool pool(1, 16);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 5; ++i)
    pool.submit([&] {
      running.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(running.load(), 5);
  release = true;
  pool.shutdown();
}

}  // namespace
