/*
 * Dispatches parsed JSON-RPC messages for a session. handle() splits batches, handle_one() checks
 * the envelope and routes notifications and requests, and call_tool() validates arguments and runs
 * the tool either on the calling thread or on the worker pool. An answer, or std::nullopt for
 * none, goes to the Reply either at once or from the job that runs the tool. Running calls are
 * kept in calls_, keyed by session pointer and the id's JSON text, so that a cancel notification,
 * close_session() or cancel_all() can reach them. active_ and calls_cv_ let wait_idle() wait until
 * every started answer has gone out.
 */
#include "mcp/server.h"

#include <atomic>

#include "util/json_text.h"
#include "util/log.h"

namespace mcp {

// The version and the initialized flag are read and written under mu_, so each accessor may be
// called from any thread.
std::string Session::protocol_version() const {
  std::lock_guard lk(mu_);
  return version_;
}

void Session::set_protocol_version(std::string version) {
  std::lock_guard lk(mu_);
  version_ = std::move(version);
}

bool Session::initialized() const {
  std::lock_guard lk(mu_);
  return initialized_;
}

void Session::set_initialized() {
  std::lock_guard lk(mu_);
  initialized_ = true;
}

// A tool call in flight.
struct Server::Call {
  // It is assigned into the tool's CallContext. notification(), close_session() and cancel_all()
  // call cancel() on this one.
  util::Cancel cancel;
  // Guards dropped and finished. The progress sink checks both under this lock, and the job sets
  // finished under it, so no progress notice can follow the answer.
  std::mutex mu;
  bool dropped = false;   // the client cancelled it or went away: no answer
  bool finished = false;  // the answer has gone: no more progress
};

namespace {

json annotations_json(const Annotations& a) {
  return json{{"readOnlyHint", a.read_only},
              {"destructiveHint", a.destructive},
              {"idempotentHint", a.idempotent},
              {"openWorldHint", a.open_world}};
}

// Only strings and integers count: 7 and "a" pass, while 1.5, true, null, arrays and objects fail.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// A request id as the running calls are keyed by: its JSON text.
std::string request_key(const json& id) {
  // Compact text keeps ids of different types apart: the number 1 gives the key 1, and the string
  // "1" gives the key with its quotes.
  std::string key;
  util::json_compact_append(key, id);
  return key;
}

// Everything fits on one page, so we never hand out a cursor and any cursor
// we are given is not one of ours.
bool valid_cursor(const json& params) {
  // An absent or null cursor passes; any other value fails.
  const auto cursor = params.find("cursor");
  return cursor == params.end() || cursor->is_null();
}

// content always holds one text part, and isError is always written. structuredContent appears
// only when the result is not an error and its structured value is an object.
json tool_result(ToolResult r) {
  json result = json::object();
  // Room for every key first: growing an ordered object copies the values
  // already in it, and the structured document can be large.
  result.get_ref<json::object_t&>().reserve(3);
  json text = json::object();
  text["type"] = "text";
  text["text"] = std::move(r.text);
  json content = json::array();
  content.push_back(std::move(text));
  result["content"] = std::move(content);
  if (r.structured.is_object() && !r.is_error) result["structuredContent"] = std::move(r.structured);
  result["isError"] = r.is_error;
  return result;
}

json failed_call(const std::string& message) { return tool_result(ToolResult{message, nullptr, true}); }

// What make_response(id, tool_result(r)) reads as compact JSON text, written
// without building either document.
void append_tool_response(std::string& out, const json& id, const ToolResult& r) {
  // When the tool has already rendered its result (made), that text is pasted in as it is;
  // otherwise append_result_text() writes it.
  out += R"({"jsonrpc":"2.0","id":)";
  util::json_compact_append(out, id);
  out += R"(,"result":)";
  if (r.made) out += r.made->written;
  else append_result_text(out, r);
  out += '}';
}

// Where answers are written on their way to done_text(): one buffer per
// thread, kept between answers unless a huge one made it large.
std::string& answer_buffer() {
  thread_local std::string buffer;
  // Past 1 MiB the buffer is released by swapping it with an empty string, so one huge answer does
  // not keep that memory for the life of the thread. A smaller buffer keeps its capacity for the
  // next answer.
  if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

// Builds the tools/list answer once. by_name_ maps each name to its index in tools_, tool_list_
// holds the document, and tool_list_text_ holds its compact text for the fast path in request().
// With two tools of one name, emplace keeps the first index for lookups, while both are listed.
Server::Server(ServerInfo info, std::vector<Tool> tools, ServerOptions options)
    : info_(std::move(info)),
      tools_(std::move(tools)),
      memory_ready_(std::move(options.memory_ready)),
      read_scope_(std::move(options.read_scope)),
      pool_(options.min_workers, options.max_workers, std::chrono::seconds(30), options.grow_after) {
  json list = json::array();
  for (std::size_t i = 0; i < tools_.size(); ++i) {
    const Tool& t = tools_[i];
    by_name_.emplace(t.name, i);
    json entry = json::object();
    // Room for the four keys first, for the same reason as in tool_result().
    entry.get_ref<json::object_t&>().reserve(4);
    entry["name"] = t.name;
    entry["description"] = t.description;
    entry["inputSchema"] = input_schema(t);
    entry["annotations"] = annotations_json(t.annotations);
    list.push_back(std::move(entry));
  }
  // Not a braced list: that would copy the whole catalogue once more.
  tool_list_ = json::object();
  tool_list_["tools"] = std::move(list);
  util::json_compact_append(tool_list_text_, tool_list_);
}

// Running calls are cancelled before the pool shuts down, so handlers that check their cancel
// token can stop early.
Server::~Server() {
  cancel_all();
  pool_.shutdown();
}

std::shared_ptr<Session> Server::new_session(std::string id) const { return std::make_shared<Session>(std::move(id)); }

void Server::handle_text(const std::shared_ptr<Session>& session, std::string_view text, Reply reply) {
  Parsed p = parse_message(text);
  if (!p.message) {
    reply.done(std::move(p.error));
    return;
  }
  handle(session, *p.message, std::move(reply));
}

void Server::handle(const std::shared_ptr<Session>& session, const json& message, Reply reply) {
  if (!message.is_array()) {
    handle_one(session, message, std::move(reply));
    return;
  }
  // An empty batch gets one error object, not an array.
  if (message.empty()) {
    reply.done(make_error(nullptr, rpc::kInvalidRequest, "Invalid Request: empty batch"));
    return;
  }
  // A batch is answered with one array of the responses, once the last of its
  // members is done; members that are notifications add nothing.
  struct Batch {
    std::mutex mu;
    json answers = json::array();
    std::size_t remaining = 0;
    Reply reply;
  };
  // Every member's reply shares the batch state, because members may finish on different worker
  // threads and in any order; the last one to finish sends the answer.
  auto batch = std::make_shared<Batch>();
  batch->remaining = message.size();
  batch->reply = reply;
  for (const auto& member : message) {
    Reply part{reply.notify, [batch](std::optional<json> answer) {
                 std::optional<json> all;
                 {
                   std::lock_guard lk(batch->mu);
                   if (answer) batch->answers.push_back(std::move(*answer));
                   // remaining reaches zero only for the last member. For [request, notification],
                   // remaining starts at 2; the notification's nullopt brings it to 1, and the
                   // request's answer brings it to 0 and sends an array of one. A batch made only
                   // of notifications sends std::nullopt.
                   if (--batch->remaining > 0) return;
                   if (!batch->answers.empty()) all = std::move(batch->answers);
                 }
                 // Called after the lock is released, so the caller's done never runs under
                 // batch->mu.
                 batch->reply.done(std::move(all));
               }};
    handle_one(session, member, std::move(part));
  }
}

void Server::handle_one(const std::shared_ptr<Session>& session, const json& m, Reply reply) {
  if (!m.is_object()) {
    reply.done(make_error(nullptr, rpc::kInvalidRequest, "Invalid Request: a message must be an object"));
    return;
  }
  const bool has_id = m.contains("id");
  // An id that is present but not a string or integer becomes null here. The next check then
  // refuses it with a null id, since the bad id cannot be echoed.
  const json id = has_id && valid_id(m["id"]) ? m["id"] : json(nullptr);
  if (has_id && id.is_null()) {
    reply.done(make_error(nullptr, rpc::kInvalidRequest, "Invalid Request: id must be a string or an integer"));
    return;
  }
  const auto jsonrpc = m.find("jsonrpc");
  // Without jsonrpc "2.0", a request is refused, and a notification is dropped without an answer.
  if (jsonrpc == m.end() || *jsonrpc != "2.0") {
    reply.done(has_id ? std::optional<json>(make_error(id, rpc::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""))
                      : std::nullopt);
    return;
  }
  const auto method = m.find("method");
  if (method == m.end()) {
    // We send no requests, so a response from the client answers nothing.
    if (has_id && (m.contains("result") || m.contains("error"))) {
      reply.done(std::nullopt);
      return;
    }
    // A message with neither a method nor the shape of a response gets an error, with a null id
    // when it carried none.
    reply.done(make_error(id, rpc::kInvalidRequest, "Invalid Request: method is missing"));
    return;
  }
  if (!method->is_string()) {
    reply.done(has_id ? std::optional<json>(make_error(id, rpc::kInvalidRequest, "Invalid Request: method must be a string"))
                      : std::nullopt);
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  static const json kNoParams = json::object();
  const auto params_it = m.find("params");
  // A missing or null params counts as an empty object, so the methods below can look up keys
  // without checking first.
  const json& params = params_it == m.end() || params_it->is_null() ? kNoParams : *params_it;

  if (!has_id) {
    // Notifications are never answered, not even when they are malformed.
    if (params.is_object()) {
      try {
        notification(session, name, params);
      } catch (const std::exception& e) {
        util::log::warning("mcp", "notification {} failed: {}", name, e.what());
      }
    }
    reply.done(std::nullopt);
    return;
  }
  if (!params.is_object()) {
    reply.done(make_error(id, rpc::kInvalidParams, "Invalid params: params must be an object"));
    return;
  }
  std::optional<json> answer;
  try {
    // request() gets the reply by reference. The tools/list text path and a tool job answer
    // through it themselves, and then return std::nullopt.
    answer = request(session, id, name, params, reply);
  } catch (const std::exception& e) {
    util::log::error("mcp", "{} failed: {}", name, e.what());
    answer = make_error(id, rpc::kInternalError, std::string("Internal error: ") + e.what());
  }
  // No answer here means a worker owns the reply now.
  if (answer) reply.done(std::move(answer));
}

void Server::notification(const std::shared_ptr<Session>& session, const std::string& method, const json& params) {
  if (method == "notifications/initialized") {
    session->set_initialized();
  } else if (method == "notifications/cancelled") {
    // The key pairs the session pointer with the id text, so only this session's call with this id
    // is found; another session using the same id is untouched.
    const auto rid = params.find("requestId");
    if (rid == params.end() || !valid_id(*rid)) return;
    std::shared_ptr<Call> call;
    {
      std::lock_guard lk(calls_mu_);
      auto it = calls_.find({session.get(), request_key(*rid)});
      if (it != calls_.end()) call = it->second;
    }
    if (!call) return;  // finished already, or never ours: nothing to do
    {
      // dropped is set before cancel(), so the job sends nothing even if its handler has already
      // returned normally.
      std::lock_guard lk(call->mu);
      call->dropped = true;
    }
    call->cancel.cancel();
    util::log::debug("mcp", "request {} cancelled by the client", rid->dump());
  }
  // Any other notification needs nothing from us.
}

std::optional<json> Server::request(const std::shared_ptr<Session>& session, const json& id, const std::string& method,
                                    const json& params, Reply& reply) {
  if (method == "tools/call") return call_tool(session, id, params, reply);
  if (method == "ping") return make_response(id, json::object());
  if (method == "tools/list") {
    // The text path is taken only when the reply can take text and the cursor is valid. Otherwise
    // list_tools() builds the JSON answer or the cursor error. The text comes out as
    // {"jsonrpc":"2.0","id":7,"result":{"tools":[...]}} for id 7.
    if (!reply.done_text || !valid_cursor(params)) return list_tools(id, params);
    std::string& out = answer_buffer();
    out += R"({"jsonrpc":"2.0","id":)";
    util::json_compact_append(out, id);
    out += R"(,"result":)";
    out += tool_list_text_;
    out += '}';
    reply.done_text(out);
    return std::nullopt;
  }
  if (method == "initialize") return initialize(*session, id, params);
  return make_error(id, rpc::kMethodNotFound, "Method not found: " + method);
}

// "2024-11-05" is echoed back, while an unlisted "1999-01-01" becomes the latest revision. The
// version stored on the session decides later how call_tool() reports invalid arguments.
json Server::initialize(Session& session, const json& id, const json& params) {
  const auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string())
    return make_error(id, rpc::kInvalidParams, "Invalid params: protocolVersion must be a string");
  const std::string version = negotiate_version(requested->get<std::string>());
  session.set_protocol_version(version);
  json result = json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = json{{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = json{{"name", info_.name}, {"version", info_.version}};
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return make_response(id, std::move(result));
}

json Server::list_tools(const json& id, const json& params) const {
  if (!valid_cursor(params)) return make_error(id, rpc::kInvalidParams, "Invalid params: unknown cursor");
  return make_response(id, tool_list_);
}

std::optional<json> Server::call_tool(const std::shared_ptr<Session>& session, const json& id, const json& params,
                                      Reply& reply) {
  const auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return make_error(id, rpc::kInvalidParams, "Invalid params: name must be a string");
  const std::string& name = name_it->get_ref<const std::string&>();
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return make_error(id, rpc::kInvalidParams, "Unknown tool: " + name);
  const Tool& tool = tools_[found->second];

  const auto args_it = params.find("arguments");
  // Missing arguments are passed on as null, and validate_arguments() decides whether that is
  // acceptable.
  Validation v = validate_arguments(tool, args_it == params.end() ? json(nullptr) : *args_it);
  if (!v.args) {
    const std::string message = "Invalid arguments for tool '" + name + "': " + v.error;
    // From 2025-11-25 on, a model is meant to see the complaint and retry, so
    // it comes back as a failed tool call rather than a protocol error.
    if (version_at_least(session->protocol_version(), "2025-11-25")) return make_response(id, failed_call(message));
    return make_error(id, rpc::kInvalidParams, message);
  }

  // The call is registered before it can run, so a cancel that arrives while it still waits in the
  // pool finds it. An id the same session is already using for a running call is refused.
  auto call = std::make_shared<Call>();
  const std::pair<const Session*, std::string> key{session.get(), request_key(id)};
  {
    std::lock_guard lk(calls_mu_);
    if (!calls_.emplace(key, call).second)
      return make_error(id, rpc::kInvalidRequest, "Invalid Request: request id " + key.second + " is already in use");
    ++active_;
  }

  json token = nullptr;
  // Only a string or integer progressToken is taken; with any other value, no progress is
  // reported.
  if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    const auto t = meta->find("progressToken");
    if (t != meta->end() && valid_id(*t)) token = *t;
  }

  auto job = [this, session, key, call, token, id, reply, &tool, args = std::move(*v.args)]() {
    CallContext ctx;
    ctx.cancel = call->cancel;
    if (!token.is_null() && reply.notify) {
      // The sink exists only when the client gave a token and the transport can notify. notify()
      // runs while call->mu is held, which orders progress notices before the answer.
      ctx.progress_sink = [call, token, notify = reply.notify](double progress, std::optional<double> total,
                                                               const std::string& message) {
        json p = json{{"progressToken", token}, {"progress", progress}};
        if (total) p["total"] = *total;
        if (!message.empty()) p["message"] = message;
        std::lock_guard lk(call->mu);
        if (call->finished || call->dropped) return;
        notify(make_notification("notifications/progress", std::move(p)));
      };
    }
    ToolResult result;
    // Any exception from the handler becomes an error result, so the job still answers, removes
    // its entry and decrements active_.
    try {
      result = tool.handler(args, ctx);
    } catch (const std::exception& e) {
      util::log::error("mcp", "tool {} failed: {}", tool.name, e.what());
      result = ToolResult{e.what(), nullptr, true};
    } catch (...) {
      util::log::error("mcp", "tool {} failed", tool.name);
      result = ToolResult{"the tool failed with an unknown error", nullptr, true};
    }
    bool dropped;
    {
      // finished and dropped are settled together, under the lock the progress sink also takes.
      std::lock_guard lk(call->mu);
      call->finished = true;
      dropped = call->dropped;
    }
    {
      // The entry is removed before the answer goes out, so a client that reuses the id right
      // after seeing the answer is not told it is already in use.
      std::lock_guard lk(calls_mu_);
      calls_.erase(key);
    }
    if (dropped) {
      reply.done(std::nullopt);
    } else if (reply.done_text) {
      std::string& out = answer_buffer();
      append_tool_response(out, id, result);
      reply.done_text(out);
    } else {
      // A result the tool had already rendered is rebuilt from made->result, because this path
      // needs a JSON document rather than text.
      reply.done(make_response(id, tool_result(result.made ? ToolResult(result.made->result) : std::move(result))));
    }
    {
      // Whoever waits for quiet must not see it before the answer is out.
      std::lock_guard lk(calls_mu_);
      if (--active_ == 0) calls_cv_.notify_all();
    }
  };
  // The job runs on the calling thread when the reply asks for that (run_here), or for a
  // from_memory tool when memory is ready or no readiness check was given; otherwise it goes to
  // the pool.
  if (reply.run_here || (tool.from_memory && (!memory_ready_ || memory_ready_()))) {
    job();
    return std::nullopt;
  }
  // A refused submit undoes the registration, so wait_idle() does not wait for a call that will
  // never run.
  if (!pool_.submit(std::move(job))) {
    std::lock_guard lk(calls_mu_);
    calls_.erase(key);
    --active_;
    return make_error(id, rpc::kInternalError, "Internal error: the server is shutting down");
  }
  return std::nullopt;
}

// The session's calls are collected under calls_mu_ and then marked and cancelled outside it, so
// the two locks are never held together here. Their jobs still run to the end and remove
// themselves, answering nothing.
void Server::close_session(const Session& session) {
  std::vector<std::shared_ptr<Call>> mine;
  {
    std::lock_guard lk(calls_mu_);
    for (const auto& [key, call] : calls_)
      if (key.first == &session) mine.push_back(call);
  }
  for (const auto& call : mine) {
    {
      std::lock_guard lk(call->mu);
      call->dropped = true;
    }
    call->cancel.cancel();
  }
}

// Unlike close_session(), this does not mark calls dropped, so each cancelled call still answers
// with whatever its handler returns.
void Server::cancel_all() {
  std::lock_guard lk(calls_mu_);
  for (const auto& [key, call] : calls_) call->cancel.cancel();
}

// Returns true when active_ reached zero within the timeout. Because each job decrements active_
// only after handing over its answer, true means every answer has gone out.
bool Server::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(calls_mu_);
  return calls_cv_.wait_for(lk, timeout, [&] { return active_ == 0; });
}

std::size_t Server::running() const {
  std::lock_guard lk(calls_mu_);
  return active_;
}

}  // namespace mcp
