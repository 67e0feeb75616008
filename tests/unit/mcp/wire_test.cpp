// The wire reader and writer every message goes through, and the worker pool's growth.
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
  // Streaming c.in into the message names the failing case. The NUL case keeps its fifth byte only
  // because it is built with an explicit length.
  for (const auto& c : cases) EXPECT_EQ(mcp::to_text(json(c.in)), c.out) << c.in;
}

// Sends a document holding each value kind through to_text and back through the library parser,
// then checks formatting details that equality alone would miss.
TEST(Wire, DocumentsReadBackIdentically) {
  json doc = json::object();
  doc["jsonrpc"] = "2.0";
  doc["id"] = 7;
  // The uint64 maximum only fits an unsigned number, so a path through a signed 64-bit value would
  // change it.
  doc["big"] = std::numeric_limits<std::uint64_t>::max();
  doc["neg"] = -42;
  doc["pi"] = 3.25;
  // A float with a whole value must be written with its ".0" so that it reads back as a float
  // rather than an integer.
  doc["whole"] = 100.0;
  doc["tiny"] = 1e-300;
  doc["list"] = json::array({true, false, nullptr, json::object(), json::array()});
  // The keys are inserted as "z" before "a", so the order check below can tell kept insertion
  // order apart from sorted order.
  doc["nested"] = json{{"z", 1}, {"a", "текст"}};
  const std::string text = mcp::to_text(doc);
  // The library compares numbers by value across kinds, so this equality cannot see a float turned
  // into an integer; that is why the "whole" check follows.
  EXPECT_EQ(json::parse(text), doc);
  EXPECT_NE(text.find(R"("whole":100.0)"), std::string::npos) << text;  // a float stays a float
  EXPECT_LT(text.find("\"z\""), text.find("\"a\"")) << "member order is kept";
  // NaN has no JSON form; the writer must emit null for it.
  EXPECT_EQ(mcp::to_text(json(std::nan(""))), "null");

  // Random texts, control characters and non-ASCII included, survive.
  std::mt19937 rng(12345);
  // The pieces mix escapes, a control byte, two- and three-byte UTF-8 and a ten-byte ASCII run
  // that shifts every later piece to a new offset.
  const std::vector<std::string> pieces = {"a", "b", "\"", "\\", "\n", "\x01", " ", "Ж", "ё", "€", "abcdefghij"};
  // There are 500 rounds of 0 to 39 pieces (rng() % 40). The fixed seed rebuilds the same strings
  // on every run.
  for (int round = 0; round < 500; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    // Only valid UTF-8 is built here, so every string must come back byte for byte.
    EXPECT_EQ(json::parse(mcp::to_text(json(s))).get<std::string>(), s);
  }
}

// The writer scans eight bytes at a time; it must write what a writer that
// looks at every byte would, whatever the bytes and wherever they fall.
TEST(Wire, AnyBytesAreWrittenAsAByteAtATimeWriterWould) {
  // This is the reference writer. At a byte of 0x80 or more it copies the whole sequence when
  // utf8_sequence_length returns a nonzero length. Otherwise it writes one U+FFFD and steps a
  // single byte, so "\xed\xa0\x80" yields three replacements.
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
  // The 18-byte ASCII run is longer than two eight-byte strides. The truncated and invalid
  // sequences ("\xff", a lone "\xc3", "\xe2\x82" missing its last byte) let bad bytes fall at many
  // offsets of a stride.
  const std::vector<std::string> pieces = {"a", "0123456789abcdefgh", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
                                           "Ж", "€", "\xF0\x9F\x98\x80", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  // There are 2000 rounds of 0 to 23 pieces.
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    // The input is shown as ASCII-only JSON with invalid bytes replaced, because the raw string
    // may not print.
    const std::string shown = json(s).dump(-1, ' ', true, json::error_handler_t::replace);
    // ASSERT stops at the first mismatch rather than logging up to 2000 failures.
    ASSERT_EQ(mcp::to_text(json(s)), slow(s, false)) << shown;
    ASSERT_EQ(util::json_line(json(s)), slow(s, true)) << shown;  // the audit records' form
  }
}

// The document with every number's kind spelled out: dump() writes 1 for
// both a signed and an unsigned one.
std::string kinds(const json& j) {
  // Each number gets a one-letter prefix: "i" for signed, "u" for unsigned, "f" for float. An
  // unsigned 1 renders "u1" and a signed one "i1", so a kind mismatch shows up as a string
  // difference. The trailing commas are harmless because both sides are rendered the same way.
  switch (j.type()) {
    case json::value_t::object: {
      std::string out = "{";
      // Keys are dumped as JSON strings, so a key holding a quote or a control byte stays
      // unambiguous.
      for (const auto& [k, v] : j.items()) out += json(k).dump() + ":" + kinds(v) + ",";
      return out + "}";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& v : j) out += kinds(v) + ",";
      return out + "]";
    }
    case json::value_t::number_integer: return "i" + j.dump();
    case json::value_t::number_unsigned: return "u" + j.dump();
    case json::value_t::number_float: return "f" + j.dump();
    default: return j.dump();
  }
}

// The text is parsed by util::json_read and by the library in non-throwing mode, where a refusal
// yields a discarded value. Both must accept or both must refuse, and when they accept, the
// kinds() renderings must match.
void reads_as_the_library_does(std::string_view text) {
  const std::string shown = json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
  const auto ours = util::json_read(text);
  const json theirs = json::parse(text.begin(), text.end(), nullptr, false);
  ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << shown;
  if (ours) {
    ASSERT_EQ(kinds(*ours), kinds(theirs)) << shown;
  }
}

// The reader must agree with the library's parser on every text: the same
// texts refused, the same documents built, number kinds included.
TEST(Wire, ReadsWhatTheLibraryReadsAndRefusesTheRest) {
  using namespace std::string_literals;
  // Each entry pairs a text with whether json_read must accept it. Integers past the 64-bit ranges
  // are accepted as floats, and an underflowing 1e-400 is accepted. An overflowing 1e400 or
  // 400-digit integer is refused, as are lone surrogate escapes, raw tabs and invalid UTF-8 inside
  // strings.
  const std::vector<std::pair<std::string, bool>> table = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":[]})", true},
      {" \t\r\n{ \"a\" : 1 ,\"b\":{ } } \n", true},
      {"\xEF\xBB\xBF{}", true},  // a byte order mark first
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"{\"a\":1}\0junk"s, true},  // a NUL ends the text
      {"\0{}"s, false},
      {"[1,\0]"s, false},
      {R"({"a":1,"b":2,"a":{"x":[3]}})", true},  // a repeated key: last value, first place
      {"0", true}, {"-0", true}, {"18446744073709551615", true}, {"18446744073709551616", true},
      {"-9223372036854775808", true}, {"-9223372036854775809", true}, {"1.5", true}, {"-1e3", true},
      {"1E+2", true}, {"1e-400", true}, {"1e400", false}, {std::string(400, '7'), false},
      {"01", false}, {"-", false}, {"1.", false}, {".5", false}, {"+1", false}, {"1e", false}, {"-01", false},
      {"[0x1]", false},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00\/\b\f\n\r\t\"\\")", true},
      {R"("\ud83d")", false}, {R"("\ude00")", false}, {R"("\ud83dx")", false}, {R"("\ud83d\u0041")", false},
      {R"("\u12")", false}, {R"("\uZZZZ")", false}, {R"("\x")", false}, {"\"a\tb\"", false},
      {R"("\u0000")", true}, {"\"\x7f\"", true}, {"\"\xc3\xa9\"", true}, {"\"\xc3\"", false},
      {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false}, {"\"\xe0\x80\x80\"", false},
      {"\"abc", false}, {"\"abc\\", false}, {"\"\0\""s, false},
      {"true", true}, {"tru", false}, {"truex", false}, {"nul", false}, {"[true,]", false}, {"{,}", false},
      {R"({"a"})", false}, {R"({"a":})", false}, {"{1:2}", false}, {"[1 2]", false}, {"", false}, {"   ", false},
      {"[[]]", true}, {"/* no */ {}", false}, {"{} {}", false},
      {std::string(300, '[') + std::string(300, ']'), true},  // deeper than the reader goes itself
      {std::string(300, '[') + std::string(299, ']'), false},
  };
  // SCOPED_TRACE tags every failure in this iteration with the text, ASCII-escaped.
  for (const auto& [text, accepted] : table) {
    SCOPED_TRACE(json(text).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(util::json_read(text).has_value(), accepted);
    reads_as_the_library_does(text);
  }
  // A repeated key keeps its first position ("a" before "b") but takes the last value; one dump
  // shows both.
  EXPECT_EQ(util::json_read(R"({"a":1,"b":2,"a":{"x":[3]}})")->dump(), R"({"a":{"x":[3]},"b":2})");

  // Texts near valid ones, a byte changed, dropped or added anywhere.
  std::mt19937 rng(77);
  // The three valid seeds are a request-shaped object, an array with escapes, a surrogate pair and
  // edge numbers, and an object whose string holds raw multi-byte UTF-8 and DEL.
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"x","arguments":{"n":-3,"t":["a","b"]}}})",
      R"([{"id":"a\"b\\c\u00e9\ud83d\ude00","v":[1.5e3,-0,18446744073709551615,null,true,false]},{}])",
      "{\"k\":\"\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}"};
  // The replacement bytes are ones the grammar cares about: structure, escape letters, hex digits,
  // signs and exponents, whitespace, NUL, controls and UTF-8 lead or continuation bytes. The s
  // suffix keeps the embedded NUL in the string.
  const std::string bytes = "{}[]\",:\\u0123456789abcdefABCDEF-+.eE tnrfl\t\n\r\0\x01\x7f\x80\xbf\xc3\xed\xef\xf0\xf4\xff"s;
  for (int round = 0; round < 6000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at runs over 0..size inclusive, so an insert can append at the end. Replace and erase skip
      // that end position.
      const std::size_t at = rng() % (t.size() + 1);
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0: if (at < t.size()) t[at] = b; break;
        case 1: if (at < t.size()) t.erase(at, 1); break;
        default: t.insert(at, 1, b);
      }
    }
    // Only agreement is checked. Most mutated texts are invalid, and either answer passes so long
    // as both parsers give it.
    reads_as_the_library_does(t);
  }
}

// After 2000 trivial jobs, shutdown() must have run every one of them. The pool must also hold at
// most two threads, so a burst of quick jobs alone does not grow it.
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
  // The 20 s deadline turns a pool that never grows into a failed expectation instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!quick.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(quick.load()) << "the quick job waited behind the slow ones";
  // Two starting threads plus exactly one added.
  EXPECT_EQ(pool.threads(), 3u);
  // The slow jobs spin until this flag is set, so it has to be set before shutdown.
  release = true;
  pool.shutdown();
}

// Built from two arguments, the pool must have all five blocking jobs running at once, although it
// starts with one thread.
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
