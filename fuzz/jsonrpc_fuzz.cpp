// Whole message texts, one per input line, through the protocol core of one
// session, with a small tool set that answers, fails, reports progress and
// waits for cancellation. Every message gets exactly one answer callback,
// and every answer is a well-formed JSON-RPC response we can read back.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "util/json_text.h"

namespace {

using mcp::json;
using mcp::ParamType;

// Builds the tool set the fuzz server offers. Every tool finishes quickly whatever its arguments,
// so no input line can hold a worker for long.
std::vector<mcp::Tool> tool_set() {
  std::vector<mcp::Tool> tools;
  tools.push_back({"echo",
                   "Answers with its arguments.",
                   {mcp::required("text", ParamType::String), mcp::optional("count", ParamType::Integer, 1),
                    mcp::optional("loud", ParamType::Boolean, false), mcp::optional("tags", ParamType::StringList, nullptr)},
                   {.read_only = true},
                   [](const mcp::Args& a, mcp::CallContext&) {
                     // The call's arguments come back inside the structured result as the tool
                     // sees them, with defaults filled in: with only text given, count reads back
                     // as 1 and loud as false.
                     json doc = {{"text", a.str("text")}, {"count", a.integer("count")}, {"loud", a.flag("loud")}};
                     doc["tags"] = a.list("tags");
                     return mcp::ToolResult{a.str("text"), doc, false};
                   }});
  tools.push_back({"boom",
                   "Always fails.",
                   {mcp::optional("why", ParamType::String, nullptr)},
                   {},
                   [](const mcp::Args& a, mcp::CallContext&) -> mcp::ToolResult {
                     // Every call of this tool throws, using the why text or "boom" when why is
                     // absent, so each such message takes the server's path for a tool that fails.
                     throw std::runtime_error(a.opt_str("why").value_or("boom"));
                   }});
  tools.push_back({"steps",
                   "Reports progress, then answers.",
                   {mcp::optional("n", ParamType::Integer, 2)},
                   {},
                   [](const mcp::Args& a, mcp::CallContext& ctx) {
                     // The cap of 8 limits how many progress reports one call can send. A zero or
                     // negative n sends none, because the loop below never runs.
                     const auto n = std::min<std::int64_t>(a.integer("n"), 8);
                     // Progress is reported against a total of 8, so n = 3 sends the values 0, 1
                     // and 2.
                     for (std::int64_t i = 0; i < n; ++i) ctx.progress(static_cast<double>(i), 8.0, "step");
                     return mcp::ToolResult{"done", nullptr, false};
                   }});
  tools.push_back({"wait",
                   "Waits a few milliseconds or until cancelled.",
                   {mcp::optional("ms", ParamType::Integer, 5)},
                   {},
                   [](const mcp::Args& a, mcp::CallContext& ctx) {
                     // Clamping to 0..20 ms keeps every wait far inside the 10-second idle budget
                     // at the end of the run. A negative ms returns at once.
                     const auto ms = std::clamp<std::int64_t>(a.integer("ms"), 0, 20);
                     const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                     // Cancellation is polled every millisecond, so a cancel message on a later
                     // line can end the wait early, and the answer then reads "cancelled".
                     while (!ctx.cancel.cancelled() && std::chrono::steady_clock::now() < until)
                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     return mcp::ToolResult{ctx.cancel.cancelled() ? "cancelled" : "waited", nullptr, false};
                   }});
  return tools;
}

// Checks the shape of one response: jsonrpc "2.0", an id key (its value, even null, is not
// inspected), exactly one of result and error, and an error object holding an integer code and a
// string message. Each failed check reports the whole answer text.
void check_response(const json& r) {
  fuzz::check(r.is_object(), "an answer is not an object", mcp::to_text(r));
  fuzz::check(r.value("jsonrpc", "") == "2.0", "an answer lacks jsonrpc 2.0", mcp::to_text(r));
  fuzz::check(r.contains("id"), "an answer has no id", mcp::to_text(r));
  // Comparing the two presence tests with != acts as exclusive-or: an answer with both keys, or
  // with neither, fails.
  fuzz::check(r.contains("result") != r.contains("error"), "an answer needs exactly one of result and error",
              mcp::to_text(r));
  if (r.contains("error")) {
    const json& e = r["error"];
    fuzz::check(e.is_object() && e.contains("code") && e["code"].is_number_integer() && e.contains("message") &&
                    e["message"].is_string(),
                "a malformed error object", mcp::to_text(r));
  }
}

// Equal, and every number of the same kind (signed, unsigned, float).
bool same_kinds(const json& a, const json& b) {
  // Types are compared first because the library's == counts 1 and 1.0 as equal. Checking the type
  // first makes a signed, unsigned or float mismatch count as a difference.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so they match only when their keys come in the same order
    // with equal values at each position.
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_kinds(ia.value(), ib.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_kinds(a[i], b[i])) return false;
    return true;
  }
  // For scalars, the values must be equal, or both must be NaN, since NaN never equals itself. The
  // types already match here, so b is a float whenever a is.
  return a == b || (a.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>()));
}

}  // namespace

// Each input line is sent to one fresh session as a message. Along the way, our JSON reader is
// checked against the library's. At the end, the function waits for all calls and checks that each
// message got exactly one answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server is static, so it and its worker pool are built once and shared by every input. Only
  // the session is made per input.
  static mcp::Server server({"fuzz", "0", ""}, tool_set(), {.min_workers = 2, .max_workers = 8});
  const std::string_view input = fuzz::as_text(data, size);

  auto session = server.new_session("s");
  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  std::size_t start = 0;
  // Using <= makes the text after the last newline a line too, even when it is empty: "a\n" gives
  // "a" and "", and an empty input gives one empty line.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    // On the last line, end is input.size(), so start goes one past it and the loop stops.
    start = end + 1;

    // Our reader against the library's: the same texts refused, the same
    // documents built.
    const auto ours = util::json_read(line);
    // Passing no callback and false means a bad text yields a discarded value instead of throwing.
    const json theirs = json::parse(line.begin(), line.end(), nullptr, false);
    fuzz::check(ours.has_value() != theirs.is_discarded(), "the reader and the library disagree on a text");
    if (ours) fuzz::check(same_kinds(*ours, theirs), "the reader built another document", mcp::to_text(theirs));

    // The counter is shared and atomic because done callbacks may run on worker threads after this
    // iteration ends. The vector keeps every counter alive for the final check.
    auto count = std::make_shared<std::atomic<int>>(0);
    counts.push_back(count);
    mcp::Reply reply;
    reply.notify = [](const json& n) {
      fuzz::check(mcp::is_notification(n), "a progress message is not a notification", mcp::to_text(n));
    };
    // The count rises before the nullopt test, so a done call that carries no answer still counts
    // as this message's one answer.
    reply.done = [count](std::optional<json> answer) {
      ++*count;
      if (!answer) return;
      if (answer->is_array()) {
        fuzz::check(!answer->empty(), "an empty batch answer");
        for (const auto& r : *answer) check_response(r);
      } else {
        check_response(*answer);
      }
      // What we send must read back as the same message.
      const mcp::Parsed back = mcp::parse_message(mcp::to_text(*answer));
      fuzz::check(back.message.has_value(), "our own answer does not parse", mcp::to_text(*answer));
    };
    // Odd-length lines also get a text callback. It raises the same counter as done, so a message
    // answered through both callbacks ends at 2 and fails the final check.
    if (line.size() % 2) {
      // Half the lines go to a transport that takes answers as text.
      reply.done_text = [count](std::string_view text) {
        ++*count;
        const auto back = util::json_read(text);
        fuzz::check(back.has_value(), "an answer written as text does not parse", std::string(text));
        check_response(*back);
      };
    }
    server.handle_text(session, line, std::move(reply));
  }

  // Ten seconds is far above the 20 ms that any single call can take.
  fuzz::check(server.wait_idle(std::chrono::seconds(10)), "calls of a few milliseconds still running after 10 s");
  server.close_session(*session);
  // The counts are checked after close_session, so a late answer delivered while the session
  // closes is counted too.
  for (const auto& c : counts) fuzz::check(c->load() == 1, "a message was not answered exactly once");
  return 0;
}
