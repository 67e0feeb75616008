// The protocol core, driven directly: framing, lifecycle, schemas,
// validation, dispatch, cancellation and progress.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "mcp/server.h"
#include "util/json_text.h"

using namespace mcp_test;
using mcp::json;
using mcp::ParamType;

namespace {

// One server with six test tools and a single session "s"; the handlers report through the shared
// fields below, so tests can see whether and on which thread a tool ran.
struct Fixture {
  // Counted only by echo; the validation tests rely on it staying 0.
  std::atomic<int> runs{0};
  std::thread::id memo_thread;
  // slow_started is opened by both slow and until_cancelled; slow_release lets slow return;
  // cancel_seen opens only when until_cancelled saw its token cancelled.
  Gate slow_started, slow_release, cancel_seen;
  std::unique_ptr<mcp::Server> server;
  std::shared_ptr<mcp::Session> session;
  Inbox inbox;

  explicit Fixture(mcp::ServerOptions options = {}) {
    std::vector<mcp::Tool> tools;
    tools.push_back({"echo", "Echoes its arguments.",
                     {mcp::required("name", ParamType::String), mcp::optional("count", ParamType::Integer, 3),
                      mcp::optional("tags", ParamType::StringList, nullptr),
                      mcp::optional("flag", ParamType::Boolean, false)},
                     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
                     [this](const mcp::Args& a, mcp::CallContext&) {
                       ++runs;
                       // Echoing a.raw() lets tests see the arguments after defaults are filled
                       // in.
                       json doc = json{{"status", "ok"}, {"args", a.raw()}};
                       return mcp::ToolResult{"status: ok\n", doc, false};
                     }});
    tools.push_back({"slow", "Waits until released.", {}, {}, [this](const mcp::Args&, mcp::CallContext&) {
                       slow_started.open();
                       slow_release.wait();
                       return mcp::ToolResult{"status: ok\n", json{{"status", "ok"}}, false};
                     }});
    tools.push_back({"until_cancelled", "Waits for cancellation.", {}, {},
                     [this](const mcp::Args&, mcp::CallContext& ctx) {
                       slow_started.open();
                       // Sleeps 1 ms up to 10000 times, so the handler returns after about ten
                       // seconds even if it is never cancelled.
                       for (int i = 0; i < 10000 && !ctx.cancel.cancelled(); ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       if (ctx.cancel.cancelled()) cancel_seen.open();
                       return mcp::ToolResult{"status: ok\n", json{{"status", "ok"}}, false};
                     }});
    tools.push_back({"boom", "Throws.", {}, {}, [](const mcp::Args&, mcp::CallContext&) -> mcp::ToolResult {
                       throw std::runtime_error("the disk caught fire");
                     }});
    tools.push_back({"progress", "Reports progress.", {}, {}, [](const mcp::Args&, mcp::CallContext& ctx) {
                       ctx.progress(1, 2, "half way");
                       return mcp::ToolResult{"status: ok\n", json{{"status", "ok"}}, false};
                     }});
    tools.push_back({"memo", "Answers from memory.", {mcp::optional("fail", ParamType::Boolean, false)}, {},
                     [this](const mcp::Args& a, mcp::CallContext&) -> mcp::ToolResult {
                       memo_thread = std::this_thread::get_id();
                       if (a.flag("fail")) throw std::runtime_error("no memory of that");
                       return mcp::ToolResult{"status: ok\n", json{{"status", "ok"}}, false};
                     }});
    // Only memo, the tool pushed last, is marked as answering from memory.
    tools.back().from_memory = true;
    server = std::make_unique<mcp::Server>(mcp::ServerInfo{"test-server", "9.9", "Use it well."}, std::move(tools),
                                           std::move(options));
    session = server->new_session("s");
  }

  // Returns without waiting; answers may arrive in the inbox later, from another thread.
  void send(const json& m) { server->handle(session, m, inbox.reply()); }
  void send_text(const std::string& t) { server->handle_text(session, t, inbox.reply()); }
  // Waits up to the inbox default of ten seconds for a message with the same id, so it only suits
  // requests and not notifications.
  json ask(const json& m) {
    send(m);
    auto r = inbox.response(m["id"]);
    if (!r) throw std::runtime_error("no answer to " + m.dump());
    return *r;
  }
  // The answer is discarded; sending it only fixes the session's protocol version for what
  // follows.
  void negotiate(const std::string& version) {
    ask(request(0, "initialize", json{{"protocolVersion", version}, {"capabilities", json::object()}}));
  }
};

// Each case gets a fresh fixture, so lifecycle state from one case cannot affect the next.
TEST(Framing, MalformedInputTable) {
  struct Case {
    std::string text;
    int code;  // 0: no answer at all
    // The id the error must carry: null when the id could not be read or is not an integer or a
    // string.
    json id;
  };
  const std::vector<Case> cases = {
      {"not json", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"pi)", -32700, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\xfe\"}", -32700, nullptr},
      {"42", -32600, nullptr},
      {"[]", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, 1},
      {R"({"id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", -32602, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", -32602, 1},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", -32601, 7},
      {R"({"jsonrpc":"2.0","id":"q","method":"logging/setLevel","params":{"level":"info"}})", -32601, "q"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5}})", -32602, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"abc"}})", -32602, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})", -32602, 5},
      {std::string(100000, '[') + std::string(100000, ']'), -32600, nullptr},
      // Never answered: notifications (even unknown or malformed) and
      // responses from the client.
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", 0, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":{"x":1}}})", 0, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":[1,2]})", 0, nullptr},
      {R"({"jsonrpc":"2.0","id":99,"result":{}})", 0, nullptr},
  };
  // The trace shows at most 80 characters, since one case is 200000 brackets long.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Fixture f;
    f.send_text(c.text);
    // In the no-answer cases done still fires once, but with nothing, so the inbox stays empty.
    ASSERT_EQ(f.inbox.done_count(), 1);  // every one of these is decided at once
    const auto got = f.inbox.all();
    if (c.code == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["jsonrpc"], "2.0");
    EXPECT_EQ(got[0]["id"], c.id);
    EXPECT_EQ(got[0]["error"]["code"], c.code);
    EXPECT_TRUE(got[0]["error"]["message"].is_string());
    EXPECT_FALSE(got[0].contains("result"));
  }
}

// A batch is answered as one array that holds only the responses; the notification adds no entry.
TEST(Framing, BatchAnswersOneArrayWithoutNotifications) {
  Fixture f;
  f.send_text(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"name":"a"}}},)"
              R"({"jsonrpc":"2.0","id":3,"method":"nope"}])");
  // The tools/call inside the batch may run on another thread, so the test waits until every call
  // has finished.
  ASSERT_TRUE(f.server->wait_idle(std::chrono::seconds(10)));
  const auto got = f.inbox.all();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].is_array());
  ASSERT_EQ(got[0].size(), 3u);
  std::map<int, json> by_id;
  // The test keys the entries by id rather than relying on their order in the array.
  for (const auto& m : got[0]) by_id[m["id"].get<int>()] = m;
  EXPECT_EQ(by_id[1]["result"], json::object());
  EXPECT_EQ(by_id[2]["result"]["isError"], false);
  EXPECT_EQ(by_id[3]["error"]["code"], -32601);
  // The notification inside the batch still took effect.
  EXPECT_TRUE(f.session->initialized());
}

// Known versions are echoed back; anything else, including "1.0" and the empty string, is answered
// with 2025-11-25, and the session records the same value.
TEST(Lifecycle, VersionNegotiationTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"1.0", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    Fixture f;
    const json r = f.ask(request(1, "initialize",
                                 json{{"protocolVersion", asked},
                                      {"capabilities", json::object()},
                                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
    EXPECT_EQ(r["result"]["protocolVersion"], answered);
    EXPECT_EQ(f.session->protocol_version(), answered);
    EXPECT_EQ(r["result"]["serverInfo"], (json{{"name", "test-server"}, {"version", "9.9"}}));
    EXPECT_EQ(r["result"]["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(r["result"]["instructions"], "Use it well.");
  }
}

TEST(Lifecycle, PingAndToolListInRegistrationOrder) {
  Fixture f;
  EXPECT_EQ(f.ask(request("p", "ping"))["result"], json::object());
  // A null cursor is accepted, while a string cursor is refused with -32602 in the framing table.
  const json r = f.ask(request(2, "tools/list", json{{"cursor", nullptr}}));
  std::vector<std::string> names;
  for (const auto& t : r["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "slow", "until_cancelled", "boom", "progress", "memo"}));
  // All six tools fit in one page, so no nextCursor is sent.
  EXPECT_FALSE(r["result"].contains("nextCursor"));
  const json& echo = r["result"]["tools"][0];
  EXPECT_EQ(echo["description"], "Echoes its arguments.");
  EXPECT_EQ(echo["annotations"], (json{{"readOnlyHint", true},
                                       {"destructiveHint", false},
                                       {"idempotentHint", true},
                                       {"openWorldHint", false}}));
  // Only the parameter made with required() is listed; count, tags and flag have defaults.
  EXPECT_EQ(echo["inputSchema"]["required"], json::array({"name"}));
}

// An optional parameter carries its default, a null default turns its type into anyOf with null,
// and a description appears only when one is given.
TEST(Schema, DerivationTable) {
  mcp::Tool t{"t", "", {}, {}, nullptr};
  t.params = {mcp::required("text", ParamType::String),
              mcp::required("number", ParamType::Integer),
              mcp::optional("switch", ParamType::Boolean, true),
              mcp::optional("names", ParamType::StringList, json::array({"a"})),
              mcp::optional("maybe_text", ParamType::String, nullptr, "may be left out"),
              mcp::optional("maybe_list", ParamType::StringList, nullptr)};
  const json expected = json::parse(R"({
    "type": "object",
    "properties": {
      "text": {"type": "string"},
      "number": {"type": "integer"},
      "switch": {"type": "boolean", "default": true},
      "names": {"type": "array", "items": {"type": "string"}, "default": ["a"]},
      "maybe_text": {"anyOf": [{"type": "string"}, {"type": "null"}], "description": "may be left out", "default": null},
      "maybe_list": {"anyOf": [{"type": "array", "items": {"type": "string"}}, {"type": "null"}], "default": null}
    },
    "required": ["text", "number"],
    "additionalProperties": false
  })");
  const json got = mcp::input_schema(t);
  EXPECT_EQ(got.dump(), mcp::json(expected).dump());  // member order matters too

  // With no parameters, the "required" key is left out rather than sent as an empty array.
  mcp::Tool none{"n", "", {}, {}, nullptr};
  EXPECT_EQ(mcp::input_schema(none), (json{{"type", "object"}, {"properties", json::object()},
                                            {"additionalProperties", false}}));
}

// On 2025-11-25 a bad argument yields a tool result with isError; on 2025-06-18 it is a JSON-RPC
// error -32602. In both cases the message names the parameter and echo never runs.
TEST(Validation, RefusedCallsNeverReachTheHandler) {
  struct Case {
    json arguments;
    std::string names;  // the parameter the complaint must name
  };
  const std::vector<Case> cases = {
      {json::object(), "'name'"},
      {json{{"name", 5}}, "'name'"},
      {json{{"name", nullptr}}, "'name'"},
      {json{{"name", "a"}, {"count", "3"}}, "'count'"},
      {json{{"name", "a"}, {"count", 1.5}}, "'count'"},
      {json{{"name", "a"}, {"tags", json::array({"x", 1})}}, "'tags'"},
      {json{{"name", "a"}, {"tags", "x"}}, "'tags'"},
      {json{{"name", "a"}, {"flag", nullptr}}, "'flag'"},
      {json{{"name", "a"}, {"flag", "true"}}, "'flag'"},
      {json{{"name", "a"}, {"colour", "red"}}, "'colour'"},
      {json::array({"a"}), "arguments"},
  };
  for (const std::string version : {"2025-06-18", "2025-11-25"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(version + " " + c.arguments.dump());
      Fixture f;
      // The version must be negotiated before the call, since it decides which form the refusal
      // takes.
      f.negotiate(version);
      const json r = f.ask(call(1, "echo", c.arguments));
      std::string message;
      if (version == "2025-11-25") {
        ASSERT_TRUE(r.contains("result")) << r.dump();
        EXPECT_EQ(r["result"]["isError"], true);
        EXPECT_FALSE(r["result"].contains("structuredContent"));
        message = r["result"]["content"][0]["text"];
      } else {
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["code"], -32602);
        message = r["error"]["message"];
      }
      EXPECT_NE(message.find(c.names), std::string::npos) << message;
      EXPECT_EQ(f.runs, 0);
    }
  }
}

TEST(Validation, AcceptedCallsGetDefaultsAndTypedValues) {
  Fixture f;
  // 2.0 is accepted as an integer because it has no fraction and comes back as 2; a null tags is
  // allowed because its default is null; the missing flag gets false.
  const json r = f.ask(call(1, "echo", json{{"name", "Ёлка"}, {"count", 2.0}, {"tags", nullptr}}));
  const json& result = r["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["content"], json::array({json{{"type", "text"}, {"text", "status: ok\n"}}}));
  EXPECT_EQ(result["structuredContent"]["args"].dump(),
            json::parse(R"({"name":"Ёлка","count":2,"tags":null,"flag":false})").dump());
  // arguments may be left out entirely when nothing is required
  EXPECT_EQ(f.ask(request(2, "tools/call", json{{"name", "progress"}}))["result"]["isError"], false);
  // One run, because progress is not echo and leaves the counter alone.
  EXPECT_EQ(f.runs, 1);
}

TEST(Dispatch, UnknownToolIsAProtocolError) {
  Fixture f;
  // An unknown tool is a protocol error, unlike a failing handler, which yields a failed result.
  const json r = f.ask(call(1, "nope"));
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_EQ(r["error"]["message"], "Unknown tool: nope");
}

TEST(Dispatch, ExceptionBecomesFailedCallAndServingGoesOn) {
  Fixture f;
  const json r = f.ask(call(1, "boom"));
  EXPECT_EQ(r["result"]["isError"], true);
  // The exception's message becomes the text of the failed result.
  EXPECT_EQ(r["result"]["content"][0]["text"], "the disk caught fire");
  EXPECT_EQ(f.ask(call(2, "echo", json{{"name", "x"}}))["result"]["isError"], false);
}

TEST(Dispatch, SlowCallDelaysNeitherPingNorQuickCall) {
  Fixture f;
  f.send(call("slow-1", "slow"));
  // slow now holds one worker until slow_release opens.
  ASSERT_TRUE(f.slow_started.wait());
  // While the slow call is held, the quick ones are answered.
  f.send(request("p", "ping"));
  EXPECT_TRUE(f.inbox.response("p").has_value());
  f.send(request("l", "tools/list"));
  EXPECT_TRUE(f.inbox.response("l").has_value());
  f.send(call("q", "echo", json{{"name", "x"}}));
  EXPECT_TRUE(f.inbox.response("q").has_value());
  // A 0 ms wait only checks that slow-1 has not been answered yet.
  EXPECT_FALSE(f.inbox.response("slow-1", std::chrono::milliseconds(0)).has_value());
  f.slow_release.open();
  EXPECT_TRUE(f.inbox.response("slow-1").has_value());
}

TEST(Dispatch, ToolThatAnswersFromMemoryAnswersOnTheCallingThread) {
  Fixture f;
  f.send(call("slow-1", "slow"));
  ASSERT_TRUE(f.slow_started.wait());
  // Answered before handle() returns, on this thread, whatever else runs.
  const int before = f.inbox.done_count();
  f.send(call("m", "memo"));
  // Because memo answers from memory, the answer is counted before send returns.
  EXPECT_EQ(f.inbox.done_count(), before + 1);
  EXPECT_EQ(f.memo_thread, std::this_thread::get_id());
  EXPECT_EQ(f.inbox.response("m", std::chrono::milliseconds(0)).value()["result"]["isError"], false);
  // Still validated first, and a failure is still a failed call.
  EXPECT_EQ(f.ask(call("bad", "memo", json{{"fail", "yes"}}))["error"]["code"], -32602);
  const json failed = f.ask(call("f", "memo", json{{"fail", true}}));
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "no memory of that");
  f.slow_release.open();
  EXPECT_TRUE(f.inbox.response("slow-1").has_value());

  // Not while what wraps the handlers is not ready to answer at once.
  mcp::ServerOptions busy;
  // memory_ready returning false makes memo run on another thread like any other tool.
  busy.memory_ready = [] { return false; };
  Fixture g(std::move(busy));
  EXPECT_EQ(g.ask(call("m", "memo"))["result"]["isError"], false);
  EXPECT_NE(g.memo_thread, std::this_thread::get_id());
}

// A transport that takes answers as text gets exactly the text of the
// documents the others get.
TEST(Dispatch, AnswersTakenAsTextAreTheDocumentsWrittenOut) {
  // The answer made here is passed as the fourth member of a ToolResult, next to empty text and no
  // document.
  const auto made = mcp::make_answer({"shared: yes\n", json{{"shared", true}, {"n", {1, 2.5, -3}}}, false});
  // Covers text that needs escaping, a result with no document, a failed result whose document is
  // left out, empty text and an answer made in advance.
  const std::vector<mcp::ToolResult> answers = {
      {"a \"quoted\" \\ line\n\ttab \x01 \xC3\xBC \xFF end", json{{"k", "v\n"}, {"list", {1, nullptr, true}}}, false},
      {"no document", nullptr, false},
      {"failed, its document left out", json{{"status", "error"}}, true},
      {"", json::object(), false},
      {{}, nullptr, false, made},
  };
  std::vector<mcp::Tool> tools;
  tools.push_back({"pick", "Answers the n-th answer; throws past the end.",
                   {mcp::required("n", ParamType::Integer)}, {},
                   [&](const mcp::Args& a, mcp::CallContext&) -> mcp::ToolResult {
                     const auto n = static_cast<std::size_t>(a.integer("n"));
                     // The loop below runs n up to answers.size(), so this throw is exercised as a
                     // failed call.
                     if (n >= answers.size()) throw std::runtime_error("no such \"answer\"");
                     return answers[n];
                   }});
  tools.back().from_memory = true;  // answered before handle() returns
  mcp::Server server({"t", "1", ""}, std::move(tools));
  const auto session = server.new_session("s");

  // Sends the message twice, once with only done and once with done_text as well, and checks that
  // the text equals the compact form of the document; the result tells whether done_text was used.
  const auto both_ways = [&](const json& message) {
    std::optional<json> doc;
    std::string text;
    bool text_done = false;
    server.handle(session, message, mcp::Reply{.notify = nullptr, .done = [&](std::optional<json> m) { doc = m; }});
    server.handle(session, message,
                  mcp::Reply{.notify = nullptr,
                             .done = [&](std::optional<json> m) { text = m ? util::json_compact(*m) : ""; },
                             .done_text = [&](std::string_view t) {
                               text = t;
                               text_done = true;
                             }});
    EXPECT_TRUE(doc.has_value());
    if (doc) {
      EXPECT_EQ(text, util::json_compact(*doc));
    }
    return text_done;
  };
  for (std::size_t n = 0; n <= answers.size(); ++n) {
    // A string id that holds quotes checks that the id is escaped in the text answer.
    for (const json& id : {json(7), json("id \"x\"")}) {
      SCOPED_TRACE(n);
      EXPECT_TRUE(both_ways(call(id, "pick", json{{"n", n}})));
    }
  }
  EXPECT_TRUE(both_ways(request(1, "tools/list")));
  // Refusals are not worth writing by hand: they come as documents.
  EXPECT_FALSE(both_ways(request(2, "tools/list", json{{"cursor", "c1"}})));
  // "one" fails validation for the integer n, so this refusal also comes as a document.
  EXPECT_FALSE(both_ways(call(3, "pick", json{{"n", "one"}})));
}

TEST(Dispatch, DuplicateIdInFlightIsRefused) {
  Fixture f;
  f.send(call(5, "slow"));
  ASSERT_TRUE(f.slow_started.wait());
  // Id 5 is still in flight with slow, so a second request with id 5 is refused with -32600.
  const json r = f.ask(call(5, "echo", json{{"name", "x"}}));
  EXPECT_EQ(r["error"]["code"], -32600);
  f.slow_release.open();
  // ask already removed the refusal for id 5, so this is slow's own answer.
  EXPECT_EQ(f.inbox.response(5)->at("result")["isError"], false);
  // once answered, the id is free again
  EXPECT_EQ(f.ask(call(5, "echo", json{{"name", "x"}}))["result"]["isError"], false);
}

TEST(Cancel, CancelledRequestStopsAndGetsNoResponse) {
  Fixture f;
  f.send(call(9, "until_cancelled"));
  ASSERT_TRUE(f.slow_started.wait());
  // another id, and the right id under another session, leave it running
  f.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", "9"}}}});
  auto other = f.server->new_session("other");
  f.server->handle(other, json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}}}},
                   f.inbox.reply());
  // 50 ms without cancellation is taken as proof that neither notice reached the call.
  EXPECT_FALSE(f.cancel_seen.wait(std::chrono::milliseconds(50)));
  f.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}, {"reason", "x"}}}});
  EXPECT_TRUE(f.cancel_seen.wait());
  ASSERT_TRUE(f.server->wait_idle(std::chrono::seconds(10)));
  // The cancelled call sends no response, and none of the notifications get an answer.
  EXPECT_TRUE(f.inbox.all().empty());
}

TEST(Cancel, ShutdownCancelsRunningCallsButStillAnswers) {
  Fixture f;
  f.send(call(1, "until_cancelled"));
  ASSERT_TRUE(f.slow_started.wait());
  // cancel_all cancels the running call, yet id 1 still gets its response.
  f.server->cancel_all();
  EXPECT_TRUE(f.cancel_seen.wait());
  EXPECT_TRUE(f.inbox.response(1).has_value());
}

TEST(Progress, SentOnlyWhenAskedAndBeforeTheResponse) {
  Fixture f;
  json with = call(1, "progress");
  // Progress is sent only because the request carries a progressToken.
  with["params"]["_meta"] = {{"progressToken", "tok"}};
  f.send(with);
  ASSERT_TRUE(f.server->wait_idle(std::chrono::seconds(10)));
  auto got = f.inbox.all();
  // The progress notification comes first and the response second; progress and total come out as
  // 1.0 and 2.0.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "notifications/progress");
  EXPECT_EQ(got[0]["params"], (json{{"progressToken", "tok"}, {"progress", 1.0}, {"total", 2.0}, {"message", "half way"}}));
  EXPECT_EQ(got[1]["id"], 1);

  Fixture g;
  g.send(call(1, "progress"));
  // Taking the response removes it from the inbox, so an empty inbox then proves that no progress
  // was sent.
  ASSERT_TRUE(g.inbox.response(1).has_value());
  EXPECT_TRUE(g.inbox.all().empty());
}

}  // namespace
