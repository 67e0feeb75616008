// A lean native load generator for the MCP benchmark: it keeps a server busy
// with one cheap tool call, so that the figure is the server's and not the
// client's (a JavaScript client parsing every answer tops out well below what
// a native server can answer). Every answer is checked: its id is one we sent
// and not answered before, it carries `"count":4` and no `"isError":true`.
//
//   mcp_load stdio <calls> <window> <command> [args...]
//       spawns the server, initializes it, warms it up, then keeps <window>
//       calls in flight on its standard input until <calls> are answered.
//   mcp_load http <calls> <connections> <host> <port>
//       opens a Streamable HTTP session at /mcp and runs <connections>
//       keep-alive connections, one call in flight on each.
//
// Prints one JSON line: calls, seconds, and for stdio the server's CPU
// seconds (user + system, all threads) during the measured phase.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The process environment, handed unchanged to the spawned server.
extern char** environ;

namespace {

// Parameters of the initialize request sent once at start-up on either transport.
constexpr std::string_view kInitialize =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"mcp-load","version":"1"}})";
// The one tool call repeated in every warm-up and measured request.
constexpr std::string_view kCallParams = R"({"name":"list_install_profiles","arguments":{}})";

// Exits with status 2, the same code main returns on a usage error, so any failure mid-run ends
// the whole process, threads included.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_load: %s\n", what.c_str());
  std::exit(2);
}

// Builds one JSON-RPC request by plain concatenation, so params must already be valid JSON; e.g.
// id 5 gives {"jsonrpc":"2.0","id":5,"method":"tools/call","params":...}.
std::string request(long id, std::string_view method, std::string_view params) {
  std::string s = R"({"jsonrpc":"2.0","id":)";
  s += std::to_string(id);
  s += R"(,"method":")";
  s += method;
  s += R"(","params":)";
  s += params;
  s += '}';
  return s;
}

// A notification carries no id, so no answer is awaited for it.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Takes the first "id": anywhere in the line and parses the digits after its five characters; text
// that is not a number parses as 0, which falls outside every measured id.
long answer_id(std::string_view line) {
  const auto at = line.find("\"id\":");
  if (at == std::string_view::npos) die("an answer without an id: " + std::string(line.substr(0, 200)));
  return std::strtol(line.data() + at + 5, nullptr, 10);
}

void check_call(std::string_view answer) {
  if (answer.find("\"count\":4") == std::string_view::npos || answer.find("\"isError\":true") != std::string_view::npos)
    die("the cheap call failed: " + std::string(answer.substr(0, 300)));
}

// Reads the server's accumulated CPU time from its /proc stat line.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields are split after the last ')' because the command name inside parentheses may itself
  // hold spaces or parentheses; counting from the state field that follows, positions 11 and 12
  // are utime and stime in clock ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; i < 13 && fields >> f; ++i) {
    if (i == 11) utime = std::stoull(f);
    if (i == 12) stime = std::stoull(f);
  }
  // Ticks become seconds, e.g. 250 ticks at 100 ticks per second are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Loops over partial writes and retries on EINTR; with SIGPIPE ignored, a peer that has gone away
// shows here as an error and stops the run.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      die(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what one read gives; false at end of input or on an error.
bool read_more(int fd, std::string& buffer) {
  char chunk[1 << 16];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// ------------------------------------------------------------------ stdio

struct Child {
  pid_t pid = -1;
  int in = -1;   // the server's standard input
  int out = -1;  // its standard output
  // Bytes read from the server but not yet consumed, possibly ending in a partial line.
  std::string buffer;

  // The next line from the server, reading more as needed.
  bool next_line(std::string& line) {
    // A partial line stays in buffer across calls until its newline arrives; false only when the
    // server's output ends first.
    for (;;) {
      const auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        line.assign(buffer, 0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool fill() { return read_more(out, buffer); }
};

// Starts the server with two pipes wired to its standard input and output; its standard error is
// inherited.
Child spawn_server(char** argv) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // File actions run in order, so the dup2 calls above have already copied the ends to 0 and 1
  // before all four originals are closed, leaving the child only those two.
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  Child c;
  // posix_spawnp searches PATH for argv[0]; argv is the tail of main's argv and so already
  // null-terminated.
  if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv, environ) != 0) die(std::string("cannot start ") + argv[0]);
  // After the spawn the parent closes its copies of the child's ends, so closing c.in later
  // reaches the server as end of input and the server's exit reaches next_line as end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

// Sends one request and waits for its answer (the start-up exchange).
std::string exchange(Child& c, long id, std::string_view method, std::string_view params) {
  write_all(c.in, request(id, method, params) + "\n");
  std::string line;
  while (c.next_line(line))
    if (line.find("\"id\":") != std::string::npos && answer_id(line) == id) return line;
  die("the server closed its output");
}

int run_stdio(long calls, long window, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Child c = spawn_server(argv);
  // Start-up ids are 1 and 10 to 209, all below the measured ids that begin at 1000.
  exchange(c, 1, "initialize", kInitialize);
  write_all(c.in, std::string(kInitialized) + "\n");
  // Two hundred warm-up calls, one at a time, each checked, before anything is measured.
  for (long i = 0; i < 200; ++i) check_call(exchange(c, 10 + i, "tools/call", kCallParams));

  const long first = 1000;
  // One flag per measured call, indexed by id minus first, to catch an unknown or repeated answer.
  std::vector<char> answered(static_cast<std::size_t>(calls), 0);
  long sent = 0, done = 0;
  std::string batch, line;
  // CPU time is read before the clock starts and again after it stops, so only the measured phase
  // is charged.
  const double cpu0 = cpu_seconds(c.pid);
  const auto t0 = std::chrono::steady_clock::now();
  while (done < calls) {
    // Top the window up in one write.
    batch.clear();
    // Keeps at most window calls unanswered, e.g. with window 8, the first pass sends 8 and, after
    // 3 answers, the next pass sends 3 more.
    while (sent < calls && sent - done < window) {
      batch += request(first + sent, "tools/call", kCallParams);
      batch += '\n';
      ++sent;
    }
    if (!batch.empty()) write_all(c.in, batch);
    // Take every whole answer that has arrived, reading at least once.
    if (!c.fill()) die("the server closed its output");
    // Consumes every whole line from start onward, then erases what was consumed and keeps any
    // trailing partial line for the next read.
    for (std::size_t start = 0;;) {
      const auto nl = c.buffer.find('\n', start);
      if (nl == std::string::npos) {
        c.buffer.erase(0, start);
        break;
      }
      const std::string_view answer(c.buffer.data() + start, nl - start);
      start = nl + 1;
      // In this phase every line must be an answer to a measured call; one without an id, out of
      // range or already answered stops the run.
      const long k = answer_id(answer) - first;
      if (k < 0 || k >= sent || answered[static_cast<std::size_t>(k)]) die("an answer to no call of ours");
      answered[static_cast<std::size_t>(k)] = 1;
      check_call(answer);
      ++done;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds(c.pid) - cpu0;
  // End of input asks the server to exit; one that does not is killed.
  ::close(c.in);
  // Waits up to 200 × 10 ms, two seconds, for the server to exit by itself.
  for (int i = 0; i < 200 && ::waitpid(c.pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the server was already reaped, kill fails and nothing more is done; otherwise it is killed
  // and then reaped.
  if (::kill(c.pid, SIGKILL) == 0) ::waitpid(c.pid, nullptr, 0);
  // calls echoes the requested count, which the loop above has seen fully answered.
  std::printf("{\"calls\":%ld,\"seconds\":%.6f,\"cpu_seconds\":%.4f}\n", calls, seconds, cpu);
  return 0;
}

// ------------------------------------------------------------------- HTTP

struct HttpConn {
  int fd = -1;
  std::string buffer;
  // host:port as sent in the Host header.
  std::string host;

  // The host must be an IPv4 literal; no name lookup is done.
  HttpConn(const std::string& h, int port) : host(h + ":" + std::to_string(port)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) die("not an IPv4 address: " + h);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(std::string("connect: ") + std::strerror(errno));
    // Disables Nagle's algorithm so each small request is sent at once rather than held back
    // waiting for an acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpConn() { ::close(fd); }

  bool fill() { return read_more(fd, buffer); }

  struct Response {
    int status = 0;
    std::string session;
    std::string body;
  };

  // Sends one request and blocks for its response, so each connection has exactly one call in
  // flight; the session header is left out until initialize has returned one.
  Response post(std::string_view body, const std::string& session) {
    std::string req = "POST /mcp HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                      "MCP-Protocol-Version: 2025-06-18\r\n";
    if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    write_all(fd, req);
    return read_response();
  }

  // Parses one response from the buffer, keeping any bytes past it for the next response on this
  // keep-alive connection.
  Response read_response() {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) die("the server closed the connection");
    Response r;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    // The status is the number after the first space, e.g. HTTP/1.1 200 OK gives 200.
    r.status = std::atoi(head.c_str() + head.find(' ') + 1);
    long length = -1;
    bool chunked = false;
    std::istringstream lines(head);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      const auto colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string name = l.substr(0, colon);
      // Header names are lowercased so matching ignores their case.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = l.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stol(value);
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
      if (name == "mcp-session-id") r.session = value;
    }
    if (chunked) {
      for (;;) {
        std::size_t eol;
        while ((eol = buffer.find("\r\n")) == std::string::npos)
          if (!fill()) die("the server closed the connection");
        // Each chunk is a hex size line, the data and a CRLF, e.g. 1a means 26 bytes; the loop
        // waits until the whole chunk and its CRLF are buffered, and a size of 0 ends the body.
        const std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
        while (buffer.size() < eol + 2 + size + 2)
          if (!fill()) die("the server closed the connection");
        r.body.append(buffer, eol + 2, size);
        buffer.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (length >= 0) {
      while (buffer.size() < static_cast<std::size_t>(length))
        if (!fill()) die("the server closed the connection");
      r.body = buffer.substr(0, static_cast<std::size_t>(length));
      buffer.erase(0, static_cast<std::size_t>(length));
    }
    return r;
  }
};

int run_http(long calls, int connections, const std::string& host, int port) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string session;
  {
    // This first connection is closed at the end of the block; only the session id it obtained is
    // carried on.
    HttpConn c(host, port);
    auto r = c.post(request(1, "initialize", kInitialize), "");
    if (r.status != 200 || r.session.empty()) die("initialize failed: " + std::to_string(r.status) + " " + r.body);
    session = r.session;
    r = c.post(kInitialized, session);
    // Either 202 or 200 is accepted for the notification.
    if (r.status != 202 && r.status != 200) die("initialized failed: " + std::to_string(r.status));
    for (long i = 0; i < 200; ++i) check_call(c.post(request(10 + i, "tools/call", kCallParams), session).body);
  }
  // Each thread claims call numbers from this counter, so every id from 1000 to 1000 + calls − 1
  // is sent exactly once across all connections.
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  // The clock starts before the threads, so their connects are part of the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < connections; ++t)
    threads.emplace_back([&] {
      HttpConn c(host, port);
      for (long k; (k = next.fetch_add(1)) < calls;) {
        const auto r = c.post(request(1000 + k, "tools/call", kCallParams), session);
        if (r.status != 200) die("a call answered " + std::to_string(r.status));
        // Each connection waits for its own answer, so the body must carry the id just sent.
        if (answer_id(r.body) != 1000 + k) die("an answer to another call");
        check_call(r.body);
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"calls\":%ld,\"seconds\":%.6f}\n", calls, seconds);
  return 0;
}

}  // namespace

// stdio needs at least five arguments so that argv + 4 holds the server command and its arguments;
// http needs exactly six.
int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "stdio") return run_stdio(std::atol(argv[2]), std::atol(argv[3]), argv + 4);
  if (argc == 6 && std::string_view(argv[1]) == "http")
    return run_http(std::atol(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: mcp_load stdio <calls> <window> <command> [args...]\n"
               "       mcp_load http <calls> <connections> <host> <port>\n");
  return 2;
}
