#pragma once
// The protocol core: turns one incoming JSON-RPC message of a session into at
// most one answer, and knows nothing of the transport that carried it. Quick
// methods, and calls of tools that answer from memory, answer before handle()
// returns; any other tools/call runs on a worker pool and answers later from a
// worker thread, so a slow tool never holds up ping, tools/list or another
// call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/protocol.h"
#include "mcp/tool.h"
#include "mcp/worker_pool.h"

namespace mcp {

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

struct ServerOptions {
  std::size_t min_workers = 4;
  std::size_t max_workers = 64;
  // A burst of quick calls is served by the threads there are; a thread is
  // added only when the oldest waiting call has waited this long.
  std::chrono::microseconds grow_after = std::chrono::milliseconds(2);
  // Asked before a tool that answers from memory runs on the calling thread;
  // false sends it to a worker like any other call (what wraps the handlers
  // would have to read files first). Empty means always.
  std::function<bool()> memory_ready;
  // Made by the stdio transport as its reading thread starts on the messages
  // of one read, and dropped once they are answered or handed to workers.
  // Only quick work runs on that thread meanwhile (ping, tools/list, calls
  // answered from memory), so what the product would check before each of
  // those answers can be checked once per read instead. Empty: nothing.
  std::function<std::shared_ptr<void>()> read_scope;
};

// One client connection's protocol state.
class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  std::string protocol_version() const;
  void set_protocol_version(std::string version);
  bool initialized() const;
  void set_initialized();

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::string version_{kDefaultHttpProtocolVersion};
  bool initialized_ = false;
};

// Where the answers to one incoming message go. `notify` carries messages
// about a request while it runs (progress) and may be empty; `done` is called
// exactly once, with the response or with nothing (a notification, or a
// request the client cancelled). Both may be called from any thread.
struct Reply {
  std::function<void(const json&)> notify;
  std::function<void(std::optional<json>)> done;
  // Optional, and then used instead of done() for the answers of tool calls
  // and tools/list: the whole answer already written as compact JSON text
  // (valid during the call only), so that it is never built as a document,
  // nor copied, on its way out.
  std::function<void(std::string_view)> done_text;
  // Set by a transport whose thread would only wait for the answer (one
  // connection's own thread): a tool call then runs on it rather than being
  // handed to a worker and waited for.
  bool run_here = false;
};

class Server {
 public:
  Server(ServerInfo info, std::vector<Tool> tools, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerInfo& info() const { return info_; }
  const std::vector<Tool>& tools() const { return tools_; }

  std::shared_ptr<Session> new_session(std::string id = {}) const;
  // What ServerOptions::read_scope makes (null when there is none).
  std::shared_ptr<void> begin_read() const { return read_scope_ ? read_scope_() : nullptr; }

  // One message (an object, or a batch array) already parsed.
  void handle(const std::shared_ptr<Session>& session, const json& message, Reply reply);
  // One message as text; malformed text is answered with a parse error.
  void handle_text(const std::shared_ptr<Session>& session, std::string_view text, Reply reply);

  // The session is gone: its running calls are cancelled and their answers
  // dropped.
  void close_session(const Session& session);
  // Shutting down: every running call is told to stop; answers still go out.
  void cancel_all();
  // Waits until no call runs; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t running() const;

 private:
  struct Call;
  void handle_one(const std::shared_ptr<Session>& session, const json& message, Reply reply);
  void notification(const std::shared_ptr<Session>& session, const std::string& method, const json& params);
  std::optional<json> request(const std::shared_ptr<Session>& session, const json& id, const std::string& method,
                              const json& params, Reply& reply);
  json initialize(Session& session, const json& id, const json& params);
  json list_tools(const json& id, const json& params) const;
  std::optional<json> call_tool(const std::shared_ptr<Session>& session, const json& id, const json& params,
                                Reply& reply);

  const ServerInfo info_;
  const std::vector<Tool> tools_;
  const std::function<bool()> memory_ready_;
  const std::function<std::shared_ptr<void>()> read_scope_;
  std::unordered_map<std::string, std::size_t> by_name_;
  json tool_list_;  // built once: the catalogue does not change while serving
  std::string tool_list_text_;  // and written once

  mutable std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  // Keyed by session and request id, for cancellation; an entry leaves just
  // before its answer goes, so the id can be reused at once.
  std::map<std::pair<const Session*, std::string>, std::shared_ptr<Call>> calls_;
  std::size_t active_ = 0;  // calls whose answer has not gone out yet

  WorkerPool pool_;  // last: its threads use everything above
};

}  // namespace mcp
