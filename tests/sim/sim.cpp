// quorvel-sim: a small stand-in for the 1C platform's command-line programs.
//
// It is chosen by its file name: `1cv8` accepts the DESIGNER, ENTERPRISE and
// CREATEINFOBASE forms the system sends, in the order it sends them, and
// rejects anything else with exit status 2 and a message; `ibcmd` accepts the
// `infobase` sub-commands with the DBMS-user flag each one is documented
// with, and rejects unknown flags, missing connection flags and `--out`
// anywhere but last; `rac` only prints a version. State lives in the infobase
// directory itself (the `1Cv8.1CD` file holds a JSON document), or for ibcmd
// in one JSON file per DBMS server and database under QUORVEL_SIM_STATE, so a
// dump written by one call can be restored into another infobase by the next.
//
// Switches, all environment variables:
//   QUORVEL_SIM_LOG_ENCODING  utf-8 (default) | utf-8-bom | cp1251 | utf-16
//   QUORVEL_SIM_EXIT          finish with this exit status, changing nothing
//   QUORVEL_SIM_FAIL_ON       a batch switch (e.g. /DumpIB) or ibcmd sub-command
//                             after `infobase` (e.g. "config apply") that fails with status 1
//   QUORVEL_SIM_SLEEP_MS      sleep this long before acting
//   QUORVEL_SIM_HANG          1: hang (and leave a hanging grandchild) until killed
//   QUORVEL_SIM_OUTPUT        log (default) | stdout | stderr: where messages go
//   QUORVEL_SIM_USER_PASSWORD user:password — any other password for user fails
//   QUORVEL_SIM_ECHO_ARGS     1: also write the whole command line into the log
//   QUORVEL_SIM_RECORD        append each invocation's argv as a JSON line here
//   QUORVEL_SIM_EXECUTE_FAIL  1: ENTERPRISE /Execute runs but reports failed tests
//   QUORVEL_SIM_STATE         directory holding server infobases (/S srv/ref) and
//                             ibcmd databases
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A directory is treated as a file infobase only when it holds this file, whose whole content is
// the JSON state document that Infobase::open reads and Infobase::save writes.
constexpr const char* kMarker = "1Cv8.1CD";
// A .dt dump is this header line followed by the state's JSON; /RestoreIB and read_dt refuse any
// file that does not start with it.
constexpr const char* kDtHeader = "QUORVEL-SIM-DT 1\n";
// /DumpCfg writes this header and then JSON with the extension's name and content; loaders unwrap
// "content" only when the header is present.
constexpr const char* kCfeHeader = "QUORVEL-SIM-CFE 1\n";

// An unset variable yields fallback, but a variable set to the empty string yields "" and not
// fallback.
std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// A malformed command line; both runners print it to stderr and return 2 without writing the log.
struct Usage {
  std::string message;
};
// An operation that could not be done; its message is appended to the output, which is flushed,
// and status becomes the exit status.
struct Failure {
  std::string message;
  int status = 1;
};

// ------------------------------------------------------------ encodings

// Unicode code points of Windows-1251 bytes 0x80..0xFF (0 = unmapped 0x98).
constexpr unsigned short kCp1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
    0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122, 0x0459, 0x203A,
    0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
    0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415,
    0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431,
    0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D,
    0x044E, 0x044F};

// The length comes from the lead byte alone, and each continuation byte adds its low six bits.
// Example: "Ж" is D0 96, so n = 2, cp starts at 0xD0 & 0x1F = 0x10, then (0x10 << 6) | (0x96 &
// 0x3F) = 0x416.
std::vector<char32_t> decode_utf8(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound stops reading past the end when the last sequence is shorter than its lead byte
    // announces; i still advances by n, which then ends the loop.
    for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Converts the UTF-8 log text to the form named by QUORVEL_SIM_LOG_ENCODING; "utf-8" and any
// unknown name return the text unchanged.
std::string encode(const std::string& utf8, const std::string& encoding) {
  // UTF-8 with a byte order mark in front.
  if (encoding == "utf-8-bom") return "\xEF\xBB\xBF" + utf8;
  if (encoding == "cp1251") {
    std::string out;
    for (char32_t cp : decode_utf8(utf8)) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
        continue;
      }
      // A match at table index i gives byte 0x80 + i; a code point with no entry becomes '?'. The
      // table's zero entry is never matched, because code point 0 is below 0x80 and handled above.
      char b = '?';
      for (int i = 0; i < 128; ++i)
        if (kCp1251[i] == cp) b = static_cast<char>(0x80 + i);
      out += b;
    }
    return out;
  }
  if (encoding == "utf-16") {
    // UTF-16 little-endian with the FF FE byte order mark; unit writes the low byte before the
    // high byte.
    std::string out = "\xFF\xFE";
    auto unit = [&](unsigned u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    for (char32_t cp : decode_utf8(utf8)) {
      // Code points above U+FFFF become a surrogate pair. Example: U+1F600 gives 0xF600 after the
      // subtraction, so units 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(static_cast<unsigned>(cp));
      }
    }
    return out;
  }
  return utf8;
}

// ------------------------------------------------------------ output

struct Output {
  // Set from /Out or --out; when it stays empty, flush writes to stdout whatever
  // QUORVEL_SIM_OUTPUT says, unless that is "stderr".
  std::optional<fs::path> log_file;
  // Every message collects here and nothing is written before flush, so a failure message appended
  // last still reaches the same destination as the earlier lines.
  std::string text;

  void line(const std::string& s) { text += s + "\n"; }

  // Only the log file goes through encode; stderr and stdout receive the raw UTF-8 text. The log
  // is truncated, so each invocation replaces the previous log.
  void flush() const {
    const std::string where = env("QUORVEL_SIM_OUTPUT", "log");
    if (where == "stderr") {
      std::fputs(text.c_str(), stderr);
      return;
    }
    if (where == "stdout" || !log_file) {
      std::fputs(text.c_str(), stdout);
      return;
    }
    std::ofstream out(*log_file, std::ios::binary | std::ios::trunc);
    out << encode(text, env("QUORVEL_SIM_LOG_ENCODING", "utf-8"));
  }
};

// ------------------------------------------------------------ infobase state

struct Infobase {
  fs::path dir;
  json state;

  // Maps a server reference to QUORVEL_SIM_STATE/cluster/<reference with '/', ':' and '\' replaced
  // by '_'>, e.g. "srv/ref" becomes cluster/srv_ref. Without QUORVEL_SIM_STATE the server counts
  // as unreachable, which is a Failure, not a usage error.
  static fs::path locate_server(const std::string& srvr_ref) {
    const std::string root = env("QUORVEL_SIM_STATE");
    if (root.empty()) throw Failure{"server infobase " + srvr_ref + " is not reachable"};
    std::string safe = srvr_ref;
    for (auto& c : safe)
      if (c == '/' || c == ':' || c == '\\') c = '_';
    return fs::path(root) / "cluster" / safe;
  }

  // The state is parsed with exceptions off, so malformed JSON comes back as a discarded value and
  // is reported as a damaged infobase; a missing marker file means no infobase at all.
  static Infobase open(const fs::path& dir) {
    std::ifstream in(dir / kMarker, std::ios::binary);
    if (!in) throw Failure{"Infobase not found: " + dir.string()};
    Infobase ib{dir, json::parse(in, nullptr, false)};
    if (ib.state.is_discarded()) throw Failure{"Infobase file is damaged: " + (dir / kMarker).string()};
    return ib;
  }

  // The state a new infobase starts with: a configuration already applied, no extensions and no
  // data.
  static json fresh() {
    return json{{"configuration", {{"name", "Configuration"}, {"version", "1.0.0"}, {"applied", true}}},
                {"extensions", json::object()},
                {"data", json::array()}};
  }

  // The directory is created first, so CREATEINFOBASE can target a directory that does not exist
  // yet.
  void save() const {
    fs::create_directories(dir);
    std::ofstream out(dir / kMarker, std::ios::binary | std::ios::trunc);
    out << state.dump();
  }
};

// Reads the whole file as bytes; a file that cannot be opened is a Failure naming the path.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure{"File not found: " + p.string()};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent directory must already exist; it is not created here. A bare file name has an empty
// parent and is written relative to the working directory.
void write_all(const fs::path& p, const std::string& data) {
  if (!p.parent_path().empty() && !fs::is_directory(p.parent_path()))
    throw Failure{"Cannot write file " + p.string() + ": directory does not exist"};
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw Failure{"Cannot write file " + p.string()};
  out << data;
}

// ------------------------------------------------------------ argument reading

class Args {
 public:
  // A cursor over the arguments after the program name; every reader consumes them strictly from
  // the front.
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {}
  bool done() const { return i_ >= a_.size(); }
  // At the end peek gives an empty string, so comparisons against a switch simply fail there
  // instead of reading past the end.
  const std::string& peek() const {
    static const std::string none;
    return done() ? none : a_[i_];
  }
  // Throws Usage with what was expected, e.g. "missing a .dt path after /DumpIB".
  std::string take(const std::string& what) {
    if (done()) throw Usage{"missing " + what};
    return a_[i_++];
  }
  // Consumes the argument only on an exact match; otherwise the cursor stays put.
  bool accept(const std::string& token) {
    if (peek() == token && !done()) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(const std::string& token) {
    // Example: expecting /DisableStartupMessages but finding /Out gives "expected
    // /DisableStartupMessages, found /Out".
    if (!accept(token)) throw Usage{"expected " + token + (done() ? " at the end" : ", found " + peek())};
  }
  // Needs the switch and then a non-empty argument, so "/F" followed by "" is a usage error.
  std::string value_of(const std::string& sw) {
    expect(sw);
    const std::string v = take("a value after " + sw);
    if (v.empty()) throw Usage{"empty value after " + sw};
    return v;
  }

 private:
  std::vector<std::string> a_;
  std::size_t i_ = 0;
};

// Either a file infobase directory (server false) or a server reference of the form
// server/infobase.
struct Connection {
  bool server = false;
  std::string target;  // directory or srv/ref
};

// The connection must come straight after the mode. A /S value must contain a slash, so "srv/ref"
// passes and "srv" alone is rejected.
Connection read_connection(Args& a) {
  if (a.peek() == "/F") return {false, a.value_of("/F")};
  if (a.peek() == "/S") {
    std::string t = a.value_of("/S");
    if (t.find('/') == std::string::npos) throw Usage{"/S needs server/infobase"};
    return {true, t};
  }
  throw Usage{"expected /F <directory> or /S <server/infobase>, found " + a.peek()};
}

// Credentials are glued to their switches, as /Nuser /Ppassword, and are optional. /N must be
// followed at once by /P; /P without /N is rejected.
void read_auth(Args& a) {
  std::optional<std::string> user, password;
  if (a.peek().rfind("/N", 0) == 0) {
    user = a.take("/N").substr(2);
    // /Proxy is ruled out explicitly because it also starts with /P.
    if (a.peek().rfind("/P", 0) != 0 || a.peek().rfind("/Proxy", 0) == 0) throw Usage{"/N must be followed by /P"};
    password = a.take("/P").substr(2);
  } else if (a.peek().rfind("/P", 0) == 0 && a.peek().rfind("/Proxy", 0) != 0) {
    throw Usage{"/P without /N"};
  }
  // With QUORVEL_SIM_USER_PASSWORD "admin:pw", /Nadmin /Pother fails, /Nadmin /Ppw and /Nother
  // /Panything pass, and a line without /N always passes. password is set whenever user is, so the
  // dereference holds.
  const std::string rule = env("QUORVEL_SIM_USER_PASSWORD");
  const auto colon = rule.find(':');
  if (user && colon != std::string::npos && *user == rule.substr(0, colon) && *password != rule.substr(colon + 1))
    throw Failure{"Authentication failed: wrong user name or password for '" + *user + "'"};
}

// Both switches are mandatory and must come in this order.
void read_no_dialogs(Args& a) {
  a.expect("/DisableStartupDialogs");
  a.expect("/DisableStartupMessages");
}

// /Out is optional, but anything left must be /Out with its value as the very last arguments.
std::optional<fs::path> read_out(Args& a) {
  if (a.done()) return std::nullopt;
  const fs::path p = a.value_of("/Out");
  if (!a.done()) throw Usage{"/Out must come last, found " + a.peek() + " after it"};
  return p;
}

// Exact match only: e.g. "/DumpIB", "CREATEINFOBASE" or "config apply".
void check_fail_on(const std::string& sw) {
  if (env("QUORVEL_SIM_FAIL_ON") == sw) throw Failure{"Operation " + sw + " failed (simulated)"};
}

std::optional<std::string> read_extension(Args& a) {
  if (a.peek() != "-Extension") return std::nullopt;
  return a.value_of("-Extension");
}

// Throws Failure when the extension is absent; several callers use it only as an existence check
// and ignore the result.
json& extension_of(Infobase& ib, const std::string& name) {
  auto& exts = ib.state["extensions"];
  if (!exts.contains(name)) throw Failure{"Extension not found: " + name};
  return exts[name];
}

// ------------------------------------------------------------ 1cv8 DESIGNER

void designer(Args& a, Output& out) {
  // The connection, credentials and dialog switches are read in this fixed order before any batch
  // switch.
  const Connection conn = read_connection(a);
  read_auth(a);
  read_no_dialogs(a);
  // The server directory is resolved before the switches are parsed, so an unset QUORVEL_SIM_STATE
  // is reported even when later switches are malformed.
  const fs::path dir = conn.server ? Infobase::locate_server(conn.target) : fs::path(conn.target);

  // Batch switches, one or two operations (/LoadCfg may be followed by /UpdateDBCfg).
  struct Op {
    std::string sw;
    std::vector<std::string> args;
    std::optional<std::string> extension;
    // server records -Server; update and force record -update and -force for /DumpConfigToFiles.
    bool server = false, update = false, force = false;
    std::string format;
  };
  std::vector<Op> ops;
  // Each batch switch consumes its own operands, and the loop stops at /Out or the end of the
  // line.
  while (!a.done() && a.peek() != "/Out") {
    Op op;
    op.sw = a.take("a batch switch");
    if (op.sw == "/CheckConfig") {
      // Any number of dash options may follow /CheckConfig, up to /Out or -Extension; a token not
      // starting with '-', such as a second batch switch, is a usage error.
      while (!a.done() && a.peek() != "/Out" && a.peek() != "-Extension") {
        if (a.peek().empty() || a.peek()[0] != '-') throw Usage{"unexpected " + a.peek() + " after /CheckConfig"};
        op.args.push_back(a.take("check"));
      }
      op.extension = read_extension(a);
    } else if (op.sw == "/DumpDBCfgList") {
      a.expect("-AllExtensions");
    } else if (op.sw == "/DumpIB" || op.sw == "/RestoreIB") {
      op.args.push_back(a.take("a .dt path after " + op.sw));
    } else if (op.sw == "/DumpCfg") {
      op.args.push_back(a.take("a .cfe path after /DumpCfg"));
      op.extension = read_extension(a);
      if (!op.extension) throw Usage{"/DumpCfg needs -Extension <name>"};
    } else if (op.sw == "/LoadCfg") {
      op.args.push_back(a.take("a file after /LoadCfg"));
      op.extension = read_extension(a);
    } else if (op.sw == "/UpdateDBCfg") {
      op.server = a.accept("-Server");
      op.extension = read_extension(a);
    } else if (op.sw == "/DeleteCfg") {
      op.extension = read_extension(a);
      if (!op.extension) throw Usage{"/DeleteCfg needs -Extension <name>"};
    } else if (op.sw == "/DumpConfigToFiles") {
      op.args.push_back(a.take("a directory after /DumpConfigToFiles"));
      // -Format and -update are alternatives: after -Format, an -update is read as the next batch
      // switch and rejected as unknown.
      if (a.accept("-Format")) {
        op.format = a.take("a format after -Format");
        if (op.format != "Hierarchical" && op.format != "Plain") throw Usage{"unknown -Format " + op.format};
      } else if (a.accept("-update")) {
        op.update = true;
        op.force = a.accept("-force");
      }
      op.extension = read_extension(a);
    } else {
      throw Usage{"unknown batch switch " + op.sw};
    }
    ops.push_back(std::move(op));
  }
  if (ops.empty()) throw Usage{"no batch switch given"};
  // "/LoadCfg f /UpdateDBCfg" passes; "/UpdateDBCfg /LoadCfg f", two /DumpIB, or any three
  // switches are rejected.
  if (ops.size() > 2 || (ops.size() == 2 && (ops[0].sw != "/LoadCfg" || ops[1].sw != "/UpdateDBCfg")))
    throw Usage{"only /LoadCfg followed by /UpdateDBCfg may be combined"};
  // Also checks that /Out is last; log_file was already set by run_1cv8's scan.
  out.log_file = read_out(a);

  // All parsing finishes before the infobase is opened, so usage errors never depend on infobase
  // state.
  Infobase ib = Infobase::open(dir);
  for (const Op& op : ops) {
    // Checked before each operation runs: failing /UpdateDBCfg in a /LoadCfg pair leaves the
    // loaded configuration saved but unapplied.
    check_fail_on(op.sw);
    if (op.sw == "/CheckConfig") {
      if (op.extension) extension_of(ib, *op.extension);
      out.line("Проверка конфигурации" + (op.extension ? " расширения " + *op.extension : std::string()) + ":");
      for (const auto& c : op.args) out.line("  " + c + ": ошибок не обнаружено");
      out.line("Проверка завершена. Ошибок не обнаружено.");
    } else if (op.sw == "/DumpDBCfgList") {
      // Prints each extension name followed by an empty line; nlohmann::json objects keep keys
      // sorted, so names come in sorted order.
      for (const auto& [name, ext] : ib.state["extensions"].items()) {
        out.line(name);
        out.line("");
      }
    } else if (op.sw == "/DumpIB") {
      write_all(op.args[0], kDtHeader + ib.state.dump());
      out.line("Выгрузка информационной базы успешно завершена");
    } else if (op.sw == "/RestoreIB") {
      const std::string data = read_all(op.args[0]);
      if (data.rfind(kDtHeader, 0) != 0) throw Failure{"Not an infobase dump: " + op.args[0]};
      const json restored = json::parse(data.substr(std::string(kDtHeader).size()), nullptr, false);
      if (restored.is_discarded()) throw Failure{"Damaged infobase dump: " + op.args[0]};
      // The whole state is replaced, configuration and extensions included.
      ib.state = restored;
      ib.save();
      out.line("Загрузка информационной базы успешно завершена");
    } else if (op.sw == "/DumpCfg") {
      const json& ext = extension_of(ib, *op.extension);
      // Only name and content are written; the applied flag is not carried into the file.
      write_all(op.args[0], kCfeHeader + json{{"name", *op.extension}, {"content", ext["content"]}}.dump());
      out.line("Сохранение расширения " + *op.extension + " успешно завершено");
    } else if (op.sw == "/LoadCfg") {
      const std::string data = read_all(op.args[0]);
      std::string content = data;
      // A file without the header, or with the header but unparseable JSON, is loaded as its full
      // raw text.
      if (data.rfind(kCfeHeader, 0) == 0) {
        const json cfe = json::parse(data.substr(std::string(kCfeHeader).size()), nullptr, false);
        if (!cfe.is_discarded()) content = cfe.value("content", "");
      }
      if (op.extension) {
        // Creates or overwrites the extension without an existence check, always marked unapplied.
        ib.state["extensions"][*op.extension] = json{{"content", content}, {"applied", false}};
      } else {
        // The main configuration stays unapplied until a later /UpdateDBCfg sets applied back to
        // true.
        ib.state["configuration"]["source"] = content;
        ib.state["configuration"]["applied"] = false;
      }
      ib.save();
      out.line("Загрузка конфигурации успешно завершена");
    } else if (op.sw == "/UpdateDBCfg") {
      // -Server only changes the message text; the state change is the same.
      if (op.extension)
        extension_of(ib, *op.extension)["applied"] = true;
      else
        ib.state["configuration"]["applied"] = true;
      ib.save();
      out.line(std::string("Обновление конфигурации базы данных") + (op.server ? " на сервере" : "") +
               " успешно завершено");
    } else if (op.sw == "/DeleteCfg") {
      // The lookup makes deleting an unknown extension a Failure before erase is reached.
      extension_of(ib, *op.extension);
      ib.state["extensions"].erase(*op.extension);
      ib.save();
      out.line("Расширение " + *op.extension + " удалено");
    } else if (op.sw == "/DumpConfigToFiles") {
      const fs::path target = op.args[0];
      // An incremental export requires the marker file left by an earlier export in the same
      // directory.
      if (op.update && !fs::exists(target / "ConfigDumpInfo.xml"))
        throw Failure{"Incremental export needs " + (target / "ConfigDumpInfo.xml").string()};
      if (op.extension) extension_of(ib, *op.extension);
      fs::create_directories(target);
      const std::string name =
          op.extension ? *op.extension : ib.state["configuration"].value("name", std::string("Configuration"));
      write_all(target / "Configuration.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaDataObject><Configuration><Name>" + name +
                    "</Name></Configuration></MetaDataObject>\n");
      // A full export writes generation 1; each -update adds one to the stored number, so 1 then 2
      // then 3. The offset 16 is the length of "<ConfigDumpInfo>", and atoi reads the digits after
      // it; without the tag the value stays 1.
      int generation = 1;
      if (op.update) {
        const std::string info = read_all(target / "ConfigDumpInfo.xml");
        const auto open = info.find("<ConfigDumpInfo>");
        if (open != std::string::npos) generation += std::atoi(info.c_str() + open + 16);
      }
      write_all(target / "ConfigDumpInfo.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ConfigDumpInfo>" + std::to_string(generation) +
                    "</ConfigDumpInfo>\n");
      fs::create_directories(target / "CommonModules");
      write_all(target / "CommonModules" / "Common.xml", "<CommonModule/>\n");
      out.line(op.update ? "Выгрузка изменений конфигурации в файлы завершена"
                         : "Выгрузка конфигурации в файлы завершена");
    }
  }
}

// ------------------------------------------------------------ 1cv8 ENTERPRISE / CREATEINFOBASE

void enterprise(Args& a, Output& out) {
  const Connection conn = read_connection(a);
  read_auth(a);
  read_no_dialogs(a);
  const std::string epf = a.value_of("/Execute");
  std::string params;
  // The parameter is glued to the switch: "/Cfoo;bar" gives params "foo;bar".
  if (a.peek().rfind("/C", 0) == 0) params = a.take("/C").substr(2);
  out.log_file = read_out(a);
  // The infobase is opened only to prove it exists and parses; its state is neither changed nor
  // saved.
  Infobase::open(conn.server ? Infobase::locate_server(conn.target) : fs::path(conn.target));
  // Checked after the infobase, so a missing infobase is reported before a missing processor file.
  if (!fs::is_regular_file(epf)) throw Failure{"External data processor not found: " + epf};
  out.line("Обработка " + fs::path(epf).filename().string() + " запущена");
  if (!params.empty()) out.line("Параметры: " + params);
  // The start lines are already in the output, so the flushed log holds them followed by the
  // failure message, and the exit status is 1.
  if (env("QUORVEL_SIM_EXECUTE_FAIL") == "1") throw Failure{"Сценарии выполнены с ошибками: 1 из 3"};
  out.line("Сценарии выполнены успешно: 3 из 3");
}

// The first argument is a connection string such as File="/tmp/ib";Locale="ru"; which gives the
// directory /tmp/ib. A Locale entry must appear after the File part.
void createinfobase(Args& a, Output& out) {
  const std::string conn = a.take("a connection string");
  const std::string prefix = "File=\"";
  const auto end = conn.find("\";", prefix.size());
  if (conn.rfind(prefix, 0) != 0 || end == std::string::npos) throw Usage{"bad connection string " + conn};
  const fs::path dir = conn.substr(prefix.size(), end - prefix.size());
  if (conn.find("Locale=\"", end) == std::string::npos) throw Usage{"connection string has no Locale"};
  // /AddToList takes an optional list name: the next token is consumed as the name unless it is
  // /DisableStartupDialogs.
  if (a.accept("/AddToList") && a.peek() != "/DisableStartupDialogs") a.take("a list name");
  read_no_dialogs(a);
  out.log_file = read_out(a);
  // Unlike the other modes, CREATEINFOBASE rejects a line without /Out.
  if (!out.log_file) throw Usage{"CREATEINFOBASE needs /Out"};
  check_fail_on("CREATEINFOBASE");
  // Only the marker file counts: an existing directory without it is accepted and filled.
  if (fs::exists(dir / kMarker)) throw Failure{"Infobase already exists: " + dir.string()};
  Infobase{dir, Infobase::fresh()}.save();
  out.line("Создание информационной базы (" + dir.string() + ") успешно завершено");
}

int run_1cv8(const std::vector<std::string>& argv) {
  Args a({argv.begin() + 1, argv.end()});
  Output out;
  try {
    // The mode must be the first argument; an empty line fails here with a usage message.
    const std::string mode = a.take("a mode (DESIGNER, ENTERPRISE, CREATEINFOBASE)");
    // Where the log goes must be known before anything can fail.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "/Out") out.log_file = argv[i + 1];
    // The echoed line is added before dispatch, so it appears in the log even when the operation
    // later fails; usage errors never flush, so it is lost then.
    if (env("QUORVEL_SIM_ECHO_ARGS") == "1") {
      std::string line = "command line:";
      for (const auto& s : argv) line += " " + s;
      out.line(line);
    }
    if (mode == "DESIGNER")
      designer(a, out);
    else if (mode == "ENTERPRISE")
      enterprise(a, out);
    else if (mode == "CREATEINFOBASE")
      createinfobase(a, out);
    else
      throw Usage{"unknown mode " + mode};
  } catch (const Usage& u) {
    // Usage errors skip the flush, so the log file is neither created nor overwritten.
    std::fprintf(stderr, "1cv8: invalid command line: %s\n", u.message.c_str());
    return 2;
  } catch (const Failure& f) {
    // The failure message follows any lines already produced, and the log is written before
    // returning its status.
    out.line(f.message);
    out.flush();
    return f.status;
  }
  out.flush();
  return 0;
}

// ------------------------------------------------------------ ibcmd

// One database per DBMS server and name, under QUORVEL_SIM_STATE/dbms. It
// remembers the DBMS credentials it was created with and holds the same
// infobase document as a file infobase.
struct Database {
  // Path of this database's JSON file under QUORVEL_SIM_STATE/dbms.
  fs::path file;
  json doc;

  // The file is QUORVEL_SIM_STATE/dbms/<server>/<name>.json with '/', ':' and '\' replaced by '_'.
  // A missing file leaves doc null, which exists() reports as no database; an unparseable one is a
  // Failure.
  static Database locate(const std::string& server, const std::string& name) {
    const std::string root = env("QUORVEL_SIM_STATE");
    if (root.empty()) throw Failure{"DBMS server " + server + " is not reachable"};
    auto safe = [](std::string s) {
      for (auto& c : s)
        if (c == '/' || c == ':' || c == '\\') c = '_';
      return s;
    };
    Database db{fs::path(root) / "dbms" / safe(server) / (safe(name) + ".json"), json()};
    if (fs::exists(db.file)) {
      db.doc = json::parse(read_all(db.file), nullptr, false);
      if (db.doc.is_discarded()) throw Failure{"Database file is damaged: " + db.file.string()};
    }
    return db;
  }
  // True once the file existed or create has filled doc.
  bool exists() const { return !doc.is_null(); }
  // operator[] on doc, so a document without "infobase" gains a null member there.
  json& infobase() { return doc["infobase"]; }
  // Creates the server directory first, so the first create on a new server works.
  void save() const {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << doc.dump();
  }
};

// The parsed ibcmd line after validation by read_ibcmd.
struct IbcmdLine {
  std::string op;  // sub-command words after "infobase", joined by blanks
  std::vector<std::pair<std::string, std::string>> values;  // --flag=value (and --purpose value), in order
  std::vector<std::string> bare;                            // --create-database, --force
  std::vector<std::string> positional;

  // Every value given for flag, in command-line order.
  std::vector<std::string> all(const std::string& flag) const {
    std::vector<std::string> out;
    for (const auto& [f, v] : values)
      if (f == flag) out.push_back(v);
    return out;
  }
  // The first value given, or nothing when the flag is absent.
  std::optional<std::string> one(const std::string& flag) const {
    const auto v = all(flag);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
  // Looks only at bare flags; flags with values are never found here.
  bool has(const std::string& flag) const {
    for (const auto& b : bare)
      if (b == flag) return true;
    return false;
  }
};

// What each sub-command accepts: its DBMS-user flag as the platform's
// documentation writes it for that sub-command, its further flags, and how
// many positional arguments it takes.
struct IbcmdForm {
  std::string op;
  std::string user_flag;
  std::vector<std::string> flags;
  // Exact count of positional arguments required; read_ibcmd rejects any other count.
  std::size_t positional;
};

// Built once on first call. Multi-word ops are matched against consecutive words after "infobase".
const std::vector<IbcmdForm>& ibcmd_forms() {
  static const std::vector<IbcmdForm> forms = {
      {"dump", "--database-user", {}, 1},
      {"create", "--db-user", {"--name", "--user", "--password", "--create-database", "--restore"}, 0},
      {"restore", "--db-user", {"--name", "--user", "--password"}, 1},
      {"config load", "--db-user", {"--name", "--user", "--password", "--extension"}, 1},
      {"config apply", "--db-user", {"--name", "--user", "--password", "--extension", "--force"}, 0},
      {"config export", "--db-user", {"--name", "--user", "--password", "--extension"}, 1},
      {"config extension create", "--db-user", {"--name", "--user", "--password", "--name-prefix", "--purpose"}, 0},
  };
  return forms;
}

IbcmdLine read_ibcmd(const std::vector<std::string>& argv) {
  Args a({argv.begin() + 1, argv.end()});
  a.expect("infobase");
  IbcmdLine line;
  const IbcmdForm* form = nullptr;
  // Each form's words are compared with argv[2] onwards (argv[0] is the program, argv[1]
  // "infobase"); when several forms match, the one with the longest op text wins.
  for (const auto& f : ibcmd_forms()) {
    std::istringstream words(f.op);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    bool match = true;
    for (std::size_t i = 0; i < w.size() && match; ++i)
      match = 2 + i < argv.size() && argv[2 + i] == w[i];
    if (match && (!form || f.op.size() > form->op.size())) form = &f;
  }
  // peek here is the first word after "infobase", since nothing else has been consumed yet.
  if (!form) throw Usage{"unknown sub-command after infobase: " + a.peek()};
  line.op = form->op;
  // Skips as many words as the op has: spaces plus one, e.g. "config extension create" skips
  // three.
  for (auto n = std::count(form->op.begin(), form->op.end(), ' ') + 1; n > 0; --n) a.take("a sub-command");

  // Connection flags allowed for every form, with the DBMS-user spelling the form's table entry
  // gives.
  const std::vector<std::string> common = {"--dbms", "--database-server", form->user_flag, "--database-password",
                                           "--database-name", "--data"};
  auto allowed = [&](const std::string& flag) {
    return std::find(common.begin(), common.end(), flag) != common.end() ||
           std::find(form->flags.begin(), form->flags.end(), flag) != form->flags.end();
  };
  while (!a.done()) {
    const std::string t = a.take("an argument");
    // The log path is not kept here, because run_ibcmd already took it from its own scan; this
    // only enforces that --out and its value come last.
    if (t == "--out") {
      const std::string log = a.take("a log path after --out");
      if (!a.done()) throw Usage{"--out must come last, found " + a.peek() + " after it"};
      (void)log;
      break;
    }
    // Anything not starting with "--" is positional and counted against the form afterwards.
    if (t.rfind("--", 0) != 0) {
      line.positional.push_back(t);
      continue;
    }
    const auto eq = t.find('=');
    const std::string flag = t.substr(0, eq);
    if (!allowed(flag)) throw Usage{"unknown option " + flag + " for infobase " + form->op};
    // These two flags are bare and may not carry "=value".
    if (flag == "--create-database" || flag == "--force") {
      if (eq != std::string::npos) throw Usage{flag + " takes no value"};
      line.bare.push_back(flag);
    } else if (flag == "--purpose") {
      // --purpose is the one flag whose value is the next argument, e.g. "--purpose
      // customization".
      if (eq != std::string::npos) throw Usage{"--purpose takes its value as the next argument"};
      line.values.emplace_back(flag, a.take("a purpose after --purpose"));
    } else {
      // Every other flag needs "=", e.g. "--dbms=postgresql"; "--dbms" alone is rejected, while
      // "--dbms=" passes here and is caught by the required-flag check.
      if (eq == std::string::npos) throw Usage{flag + " needs =<value>"};
      line.values.emplace_back(flag, t.substr(eq + 1));
    }
  }
  // Each valued flag may appear once, except --name for "config extension create", which may
  // appear twice; that command uses the last one.
  for (const auto& [flag, v] : line.values) {
    const std::size_t most = (flag == "--name" && form->op == "config extension create") ? 2 : 1;
    if (line.all(flag).size() > most) throw Usage{flag + " given more than once"};
  }
  // Required flags must be present with a non-empty first value; --database-password is never
  // required.
  for (const std::string& need : {std::string("--dbms"), std::string("--database-server"), form->user_flag,
                                  std::string("--database-name")})
    if (!line.one(need) || line.one(need)->empty()) throw Usage{"missing " + need + "="};
  const std::string dbms = *line.one("--dbms");
  if (dbms != "mssqlserver" && dbms != "postgresql" && dbms != "ibmdb2" && dbms != "oracledatabase")
    throw Usage{"unknown DBMS kind " + dbms};
  // Example: "infobase dump" with no file gives "takes 1 positional argument(s), got 0".
  if (line.positional.size() != form->positional)
    throw Usage{"infobase " + form->op + " takes " + std::to_string(form->positional) + " positional argument(s), got " +
                std::to_string(line.positional.size())};
  return line;
}

// Same lookup as extension_of, but on a bare infobase document held inside a Database.
json& extension_of_state(json& ib, const std::string& name) {
  auto& exts = ib["extensions"];
  if (!exts.contains(name)) throw Failure{"Extension not found: " + name};
  return exts[name];
}

// The DBMS user and password must equal the owner stored at create, with an absent value counting
// as "". Then the infobase user rule applies as in read_auth, except that --user without
// --password is compared as an empty password.
void ibcmd_auth(const IbcmdLine& line, const Database& db, const std::string& user_flag) {
  const auto& owner = db.doc["owner"];
  if (owner.value("user", "") != line.one(user_flag).value_or("") ||
      owner.value("password", "") != line.one("--database-password").value_or(""))
    throw Failure{"DBMS authentication failed for user '" + line.one(user_flag).value_or("") + "'"};
  const std::string rule = env("QUORVEL_SIM_USER_PASSWORD");
  const auto colon = rule.find(':');
  const auto user = line.one("--user");
  if (user && colon != std::string::npos && *user == rule.substr(0, colon) &&
      line.one("--password").value_or("") != rule.substr(colon + 1))
    throw Failure{"Authentication failed: wrong user name or password for '" + *user + "'"};
}

// Shared by create --restore and restore; the header and JSON checks match DESIGNER's /RestoreIB.
json read_dt(const std::string& path) {
  const std::string data = read_all(path);
  if (data.rfind(kDtHeader, 0) != 0) throw Failure{"Not an infobase dump: " + path};
  const json restored = json::parse(data.substr(std::string(kDtHeader).size()), nullptr, false);
  if (restored.is_discarded()) throw Failure{"Damaged infobase dump: " + path};
  return restored;
}

void ibcmd(const std::vector<std::string>& argv, Output& out) {
  const IbcmdLine line = read_ibcmd(argv);
  const std::string user_flag = line.op == "dump" ? "--database-user" : "--db-user";
  // The --data directory is created before any other check, so it exists even when the operation
  // later fails.
  if (const auto data = line.one("--data"); data && !data->empty()) fs::create_directories(*data);
  Database db = Database::locate(*line.one("--database-server"), *line.one("--database-name"));
  const std::string where = *line.one("--database-name") + " on " + *line.one("--database-server");

  // With --create-database the database must not exist; without it it must exist, and its whole
  // document, owner included, is replaced.
  if (line.op == "create") {
    if (line.has("--create-database") && db.exists()) throw Failure{"Database already exists: " + where};
    if (!line.has("--create-database") && !db.exists()) throw Failure{"Database not found: " + where};
    json ib = Infobase::fresh();
    // The dump is read before the FAIL_ON check, so a missing or damaged dump is reported first.
    if (const auto dt = line.one("--restore")) ib = read_dt(*dt);
    // Checked after validation but before saving, so a simulated failure leaves the database file
    // unchanged.
    check_fail_on(line.op);
    db.doc = json{{"dbms", *line.one("--dbms")},
                  {"owner", {{"user", *line.one(user_flag)}, {"password", line.one("--database-password").value_or("")}}},
                  {"name", line.one("--name").value_or("")},
                  {"infobase", ib}};
    db.save();
    out.line("Информационная база создана: " + where);
    return;
  }
  // Every other operation needs an existing database, then authentication, then the FAIL_ON check,
  // in this order.
  if (!db.exists()) throw Failure{"Database not found: " + where};
  ibcmd_auth(line, db, user_flag);
  check_fail_on(line.op);
  // A reference into db.doc, so changes through ib are what db.save writes.
  json& ib = db.infobase();
  if (line.op == "dump") {
    write_all(line.positional[0], kDtHeader + ib.dump());
    out.line("Выгрузка информационной базы успешно завершена");
  } else if (line.op == "restore") {
    ib = read_dt(line.positional[0]);
    db.save();
    out.line("Загрузка информационной базы успешно завершена");
  } else if (line.op == "config extension create") {
    const auto names = line.all("--name");
    if (names.empty()) throw Usage{"config extension create needs --name=<extension>"};
    // With two --name flags the second names the extension.
    const std::string ext = names.back();
    if (ib["extensions"].contains(ext)) throw Failure{"Extension already exists: " + ext};
    ib["extensions"][ext] = json{{"content", ""},
                                 {"applied", false},
                                 {"prefix", line.one("--name-prefix").value_or("")},
                                 {"purpose", line.one("--purpose").value_or("customization")}};
    db.save();
    out.line("Расширение " + ext + " создано");
  } else if (line.op == "config load") {
    const std::string data = read_all(line.positional[0]);
    std::string content = data;
    if (data.rfind(kCfeHeader, 0) == 0) {
      const json cfe = json::parse(data.substr(std::string(kCfeHeader).size()), nullptr, false);
      if (!cfe.is_discarded()) content = cfe.value("content", "");
    }
    if (const auto ext = line.one("--extension")) {
      // Unlike DESIGNER's /LoadCfg, the extension must already exist here.
      json& e = extension_of_state(ib, *ext);
      e["content"] = content;
      e["applied"] = false;
    } else {
      ib["configuration"]["source"] = content;
      ib["configuration"]["applied"] = false;
    }
    db.save();
    out.line("Загрузка конфигурации успешно завершена");
  } else if (line.op == "config apply") {
    // Restructuring is refused without --force, even for an extension.
    if (!line.has("--force")) throw Failure{"Restructuring needs confirmation: pass --force"};
    if (const auto ext = line.one("--extension"))
      extension_of_state(ib, *ext)["applied"] = true;
    else
      ib["configuration"]["applied"] = true;
    db.save();
    out.line("Обновление конфигурации базы данных успешно завершено");
  } else if (line.op == "config export") {
    // Always a full export: generation is written as 1 and no previous marker is read.
    const fs::path target = line.positional[0];
    const auto ext = line.one("--extension");
    if (ext) extension_of_state(ib, *ext);
    fs::create_directories(target / "CommonModules");
    const std::string name = ext ? *ext : ib["configuration"].value("name", std::string("Configuration"));
    write_all(target / "Configuration.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaDataObject><Configuration><Name>" +
                                                name + "</Name></Configuration></MetaDataObject>\n");
    write_all(target / "ConfigDumpInfo.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ConfigDumpInfo>1</ConfigDumpInfo>\n");
    write_all(target / "CommonModules" / "Common.xml", "<CommonModule/>\n");
    out.line("Выгрузка конфигурации в файлы завершена");
  }
}

// Same catch structure as run_1cv8: usage errors go to stderr with status 2, failures go into the
// flushed output.
int run_ibcmd(const std::vector<std::string>& argv) {
  Output out;
  try {
    // The --out path is taken from a scan of the raw arguments before parsing, so failures found
    // during parsing still reach that log.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "--out") out.log_file = argv[i + 1];
    if (env("QUORVEL_SIM_ECHO_ARGS") == "1") {
      std::string line = "command line:";
      for (const auto& s : argv) line += " " + s;
      out.line(line);
    }
    ibcmd(argv, out);
  } catch (const Usage& u) {
    std::fprintf(stderr, "ibcmd: invalid command line: %s\n", u.message.c_str());
    return 2;
  } catch (const Failure& f) {
    out.line(f.message);
    out.flush();
    return f.status;
  }
  out.flush();
  return 0;
}

// Appends argv as one JSON array per line; main calls it before any other switch, so forced exits
// and hangs are recorded too.
void record(const std::vector<std::string>& argv) {
  const std::string path = env("QUORVEL_SIM_RECORD");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << json(argv).dump() << "\n";
}

void apply_timing_switches() {
  if (const std::string ms = env("QUORVEL_SIM_SLEEP_MS"); !ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms.c_str())));
  if (env("QUORVEL_SIM_HANG") == "1") {
    // A grandchild that hangs too, so callers must end the whole tree.
    if (::fork() == 0) {
      if (const std::string pidfile = env("QUORVEL_SIM_HANG_PIDFILE"); !pidfile.empty()) {
        std::ofstream(pidfile) << ::getpid();
      }
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The personality is the program's file name with a trailing ".exe" removed, so "1cv8.exe" acts
  // as "1cv8".
  std::string personality = fs::path(args[0]).filename().string();
  if (personality.size() > 4 && personality.substr(personality.size() - 4) == ".exe")
    personality.resize(personality.size() - 4);
  // Order matters: record first, then sleep or hang, then a forced exit, and only then the
  // personality's own handling.
  record(args);
  apply_timing_switches();
  // Exits with the given status without touching any state; a non-numeric value gives atoi 0.
  if (const std::string code = env("QUORVEL_SIM_EXIT"); !code.empty()) {
    std::fprintf(stderr, "%s: forced exit %s\n", personality.c_str(), code.c_str());
    return std::atoi(code.c_str());
  }
  if (personality == "1cv8") return run_1cv8(args);
  if (personality == "ibcmd") return run_ibcmd(args);
  // rac prints its version line and ignores its arguments.
  if (personality == "rac") {
    std::puts("rac 8.3 (simulated)");
    return 0;
  }
  // Any other program name is rejected with status 2.
  std::fprintf(stderr, "quorvel-sim: no personality for '%s'\n", personality.c_str());
  return 2;
}
