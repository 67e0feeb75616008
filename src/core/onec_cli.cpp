/*
 * Builds and runs command lines for the 1C platform binary in DESIGNER, ENTERPRISE and
 * CREATEINFOBASE modes, from a connection profile and a selected platform install. Each run_*
 * helper assembles the tokens; execute() makes a masked display form, and run_shown() launches the
 * process, turns not-found, time-out and cancellation into OneCError and collects the program's
 * log. The /Out file is preferred over captured output. Passwords are hidden in the shown command
 * and in the log file left on disk. A process-wide scale multiplies every timeout, and log_path
 * hands out distinct log names per operation and second.
 */
#include "core/onec_cli.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <fmt/format.h>

#include "core/proc.h"
#include "core/scrub.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace core::onec {

namespace fs = std::filesystem;

namespace {

// Multiplies every run timeout and the value returned by scaled(); it is atomic so
// set_timeout_scale can run while other threads read it.
std::atomic<double> g_timeout_scale{1.0};


// Whole numbers print without a fraction for messages: 30.0 gives "30", 2.5 gives "2.5".
std::string seconds_text(double s) {
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  return fmt::format("{}", s);
}

void require_thick(const platform::PlatformInstall& build) {
  if (!build.thick) throw OneCError("platform " + build.version + " has no 1cv8 binary");
}

std::optional<std::string> from_utf16(const std::string& bytes) {
  // Only even-length text that starts with a byte-order mark is decoded; the mark picks the byte
  // order and is not copied into the output.
  if (bytes.size() < 2 || bytes.size() % 2) return std::nullopt;
  bool little;
  if (bytes.compare(0, 2, "\xFF\xFE") == 0)
    little = true;
  else if (bytes.compare(0, 2, "\xFE\xFF") == 0)
    little = false;
  else
    return std::nullopt;
  std::string out;
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  };
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a complete following unit at bytes i+2 and i+3, otherwise the whole
      // text is rejected.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Example: units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high one before it rejects the whole text.
      return std::nullopt;
    }
    util::append_utf8(out, u);
  }
  return out;
}

std::string lf_and_trim(const std::string& s) { return util::trim(util::lf_newlines(s)); }

}  // namespace

// Strings come back as they are, null or missing as "", and other JSON values as their dump, e.g.
// the number 1541 gives "1541".
std::string profile_field(const Record& profile, const char* name) {
  if (!profile.is_object() || !profile.contains(name)) return "";
  const auto& v = profile[name];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

util::Doc CommandResult::as_dict() const {
  util::Doc d = util::Doc::object();
  d["executed"] = executed;
  d["command"] = command;
  // A dry run reports only the command and dry_run; returncode, success, artifact and log are left
  // out.
  if (!executed) {
    d["dry_run"] = true;
    return d;
  }
  d["returncode"] = returncode ? util::Doc(*returncode) : util::Doc();
  d["success"] = success.value_or(false);
  if (artifact && !artifact->empty()) d["artifact"] = *artifact;
  if (!log.empty()) d["log"] = log;
  return d;
}

platform::PlatformInstall resolve_platform(const std::optional<std::string>& version) {
  auto build = platform::select_platform(version);
  if (!build) {
    std::string msg = "no installed 1C platform found";
    // The version goes into the message only when it is given and non-empty.
    if (version && !version->empty()) msg += " matching '" + *version + "'";
    throw OneCError(msg);
  }
  return *build;
}

Tokens connection_args(const Record& profile) {
  const std::string kind = profile_field(profile, "kind");
  if (kind == "file") {
    const std::string file = profile_field(profile, "file");
    if (file.empty()) throw OneCError("profile kind=file requires a 'file' path");
    return {"/F", file};
  }
  if (kind == "server") {
    const std::string srvr = profile_field(profile, "srvr"), ref = profile_field(profile, "ref");
    if (srvr.empty() || ref.empty()) throw OneCError("profile kind=server requires 'srvr' and 'ref'");
    // Example: srvr "host" and ref "base" give the tokens "/S" and "host/base".
    return {"/S", srvr + "/" + ref};
  }
  // A profile without any kind shows as None, the way an absent value reads.
  throw OneCError("profile 'kind' must be 'file' or 'server', got '" + (profile.contains("kind") ? kind : "None") +
                  "'");
}

Tokens auth_args(const Record& profile) {
  const std::string user = profile_field(profile, "ib_user");
  // Without a user no auth tokens are passed at all, even when a password is stored; an empty
  // password yields a bare "/P".
  if (user.empty()) return {};
  return {"/N" + user, "/P" + profile_field(profile, "ib_password")};
}

std::string mask_token(const std::string& token) {
  // Whole "/P<password>" tokens are masked, while "/Proxy..." options and a bare "/P" are shown
  // unchanged.
  if (token.size() > 2 && token.rfind("/P", 0) == 0 && token.rfind("/Proxy", 0) != 0) return "/P***";
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    bool masked = false;
    for (const std::string name : {"DBPwd", "SPwd"}) {
      const std::string lead = name + "=\"";
      // Inside a token, DBPwd="..." and SPwd="..." values are replaced, e.g. Srvr="h";DBPwd="s3";
      // becomes Srvr="h";DBPwd="***";. An opening quote with no closing one is copied as it is.
      if (token.compare(i, lead.size(), lead) == 0) {
        const auto close = token.find('"', i + lead.size());
        if (close != std::string::npos) {
          out += name + "=\"***\"";
          i = close + 1;
          masked = true;
          break;
        }
      }
    }
    if (!masked) out += token[i++];
  }
  return out;
}

std::string display(const Tokens& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    const std::string m = mask_token(tokens[i]);
    // Masked tokens with a space or tab are wrapped in quotes; this text is only shown and is
    // never what the process receives.
    if (m.find_first_of(" \t") != std::string::npos)
      out += "\"" + m + "\"";
    else
      out += m;
  }
  return out;
}

std::string decode_log(const std::string& bytes) {
  // The UTF-8 byte-order mark is dropped only when the rest is valid UTF-8; otherwise the bytes go
  // on to the checks below.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0 && util::is_valid_utf8(bytes.substr(3))) return lf_and_trim(bytes.substr(3));
  if (util::is_valid_utf8(bytes)) return lf_and_trim(bytes);
  // A UTF-16 text with its byte-order mark is never valid UTF-8; 1251 would
  // decode it too (as mojibake), so the mark is what tells them apart.
  if (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0)
    if (auto t = from_utf16(bytes)) return lf_and_trim(*t);
  // Windows-1251 is tried after UTF-8 and UTF-16 with its mark.
  if (auto t = util::cp1251_to_utf8(bytes)) return lf_and_trim(*t);
  if (auto t = from_utf16(bytes)) return lf_and_trim(*t);
  // The last step uses util::to_valid_utf8 on the raw bytes, so decode_log still returns text when
  // no decoding above succeeds.
  return lf_and_trim(util::to_valid_utf8(bytes));
}

std::string read_log(const fs::path& path) {
  std::error_code ec;
  // A missing or unreadable log gives "", and run_shown then falls back to the captured output.
  if (!fs::exists(path, ec)) return "";
  try {
    return decode_log(util::fs::read_file(path));
  } catch (const std::system_error&) {
    return "";
  }
}

CommandResult run_shown(const Tokens& tokens, std::string shown, const std::optional<fs::path>& log_path,
                        double timeout, bool do_execute, const std::optional<std::string>& artifact,
                        const RunControl& control, const RunMessages& messages) {
  CommandResult r;
  r.command = std::move(shown);
  r.artifact = artifact;
  // A dry run returns before any directory is created or any file removed, with executed still
  // false.
  if (!do_execute) return r;

  if (log_path) {
    fs::create_directories(log_path->parent_path());
    // A program that writes no log must not be credited with whatever an
    // earlier process left under this name.
    std::error_code ec;
    fs::remove(*log_path, ec);
  }
  proc::ExecOptions opts;
  // The scale is applied here, but the time-out message below shows the unscaled value passed in.
  opts.timeout = timeout * g_timeout_scale.load();
  opts.shown = r.command;
  opts.cancel = control.cancel;
  opts.keep = 1 << 20;
  opts.universal_newlines = true;
  opts.separate_streams = true;
  if (control.progress) {
    opts.on_wait = control.progress;
    opts.wait_interval = control.progress_every;
  }
  const proc::Execution ex = proc::execute(tokens, opts);
  switch (ex.kind) {
    // The message names the binary, the first token, not the masked command.
    case proc::Execution::Kind::NotFound: throw OneCError(messages.not_found + tokens.at(0));
    case proc::Execution::Kind::TimedOut: throw OneCError(messages.timed_out + seconds_text(timeout) + "s");
    case proc::Execution::Kind::Cancelled: throw OneCError(messages.cancelled + r.command);
    case proc::Execution::Kind::Exited: break;
  }
  r.executed = true;
  r.returncode = ex.returncode;
  // Only exit code 0 counts as success; any other code is still returned as an executed result
  // rather than thrown.
  r.success = ex.returncode == 0;
  if (log_path) {
    r.log = read_log(*log_path);
    // A program that echoes its command line leaves the passwords we gave it
    // in a log we keep: hide them there too.
    scrub::rewrite_file(*log_path, r.log);
  }
  // With no log text, trimmed stdout is used, or stderr when stdout is blank.
  if (r.log.empty()) r.log = util::trim(ex.out).empty() ? util::trim(ex.err) : util::trim(ex.out);
  return r;
}

CommandResult execute(const Tokens& tokens, const std::optional<fs::path>& log_path, double timeout, bool do_execute,
                      const std::optional<std::string>& artifact, const RunControl& control) {
  // The masked display form is used both for the result's command and for the error messages.
  return run_shown(tokens, display(tokens), log_path, timeout, do_execute, artifact, control,
                   {"1C binary not found: ", "command timed out after ", "command cancelled: "});
}

CommandResult run_designer(const platform::PlatformInstall& build, const Record& profile, const Tokens& batch,
                           const fs::path& log, double timeout, bool do_execute,
                           const std::optional<std::string>& artifact, const RunControl& control) {
  require_thick(build);
  // Token order: binary, mode, connection, auth, startup flags, the caller's batch commands, then
  // /Out with the log.
  Tokens t = {platform::path_text(*build.thick), "DESIGNER"};
  for (auto& x : connection_args(profile)) t.push_back(x);
  for (auto& x : auth_args(profile)) t.push_back(x);
  t.insert(t.end(), {"/DisableStartupDialogs", "/DisableStartupMessages"});
  t.insert(t.end(), batch.begin(), batch.end());
  // The same log path goes to /Out and to execute(), so the file the program writes is the one
  // read back.
  t.insert(t.end(), {"/Out", platform::path_text(log)});
  return execute(t, log, timeout, do_execute, artifact, control);
}

CommandResult run_enterprise(const platform::PlatformInstall& build, const Record& profile, const std::string& epf,
                             const std::optional<std::string>& c_param, const std::optional<fs::path>& log,
                             double timeout, bool do_execute, const std::optional<std::string>& artifact,
                             const RunControl& control) {
  require_thick(build);
  Tokens t = {platform::path_text(*build.thick), "ENTERPRISE"};
  for (auto& x : connection_args(profile)) t.push_back(x);
  for (auto& x : auth_args(profile)) t.push_back(x);
  t.insert(t.end(), {"/DisableStartupDialogs", "/DisableStartupMessages", "/Execute", epf});
  // The /C parameter is glued to its value; an absent or empty one adds nothing.
  if (c_param && !c_param->empty()) t.push_back("/C" + *c_param);
  if (log) t.insert(t.end(), {"/Out", platform::path_text(*log)});
  return execute(t, log, timeout, do_execute, artifact, control);
}

CommandResult run_createinfobase(const platform::PlatformInstall& build, const std::string& conn_string,
                                 const fs::path& log, const std::optional<std::string>& add_to_list, double timeout,
                                 bool do_execute, const std::optional<std::string>& artifact,
                                 const RunControl& control) {
  require_thick(build);
  Tokens t = {platform::path_text(*build.thick), "CREATEINFOBASE", conn_string};
  // An add_to_list that is present but empty adds a bare /AddToList without a name.
  if (add_to_list) {
    t.push_back("/AddToList");
    if (!add_to_list->empty()) t.push_back(*add_to_list);
  }
  t.insert(t.end(), {"/DisableStartupDialogs", "/DisableStartupMessages", "/Out", platform::path_text(log)});
  return execute(t, log, timeout, do_execute, artifact, control);
}

std::string file_conn_string(const std::string& directory, const std::string& locale) {
  // Example: "/srv/ib" and "ru" give File="/srv/ib";Locale="ru";.
  return "File=\"" + directory + "\";Locale=\"" + locale + "\";";
}

Resolved resolve(const std::string& profile, const std::optional<std::string>& version) {
  const Runtime& rt = get_runtime();
  auto record = rt.secrets.get(profile);
  if (!record) throw ToolInputError("no such profile: '" + profile + "'");
  try {
    // A platform that cannot be selected is reported as a ToolInputError, the same kind as an
    // unknown profile.
    return Resolved{rt, *record, resolve_platform(version)};
  } catch (const OneCError& e) {
    throw ToolInputError(e.what());
  }
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  util::fs::local_time(now, tm);
  char buf[32];
  // Local time as YYYYMMDD-HHMMSS, which log_path puts into log file names.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Example: "  My Config (v2) " trims to "My Config (v2)", becomes "My-Config-v2-" since each run
// of other characters gives one dash, and ends as "my-config-v2".
std::string slugify(const std::string& text) {
  const std::string trimmed = util::trim(text);
  std::string out;
  bool in_run = false;
  for (char c : trimmed) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Leading and trailing dashes and dots are cut; a text made only of them, or empty, gives
  // "config".
  const auto b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "config";
  const auto e = out.find_last_not_of("-.");
  out = util::ascii_lower(out.substr(b, e - b + 1));
  return out.empty() ? "config" : out;
}

fs::path log_path(const Runtime& rt, const std::string& op) {
  // The name carries the second only. Two runs of one operation within it
  // (concurrent calls, or one right after another) would write one file and
  // read back each other's log, so a name already handed out by this process
  // or already on disk gets a counter: <op>-<timestamp>-2.log, -3, ...
  static std::mutex mu;
  static std::set<fs::path> given;
  // The set is reset whenever the second changes, so it only ever holds names carrying the current
  // timestamp.
  static std::string given_in;  // the timestamp the names in `given` carry
  const std::string ts = timestamp();
  const fs::path dir = rt.layout.logs_dir();
  std::lock_guard lk(mu);
  if (ts != given_in) {
    given.clear();
    given_in = ts;
  }
  fs::path path = dir / (op + "-" + ts + ".log");
  std::error_code ec;
  // Example: with "build-<ts>.log" taken, the next name is "build-<ts>-2.log", then "-3"; the
  // mutex keeps two threads from taking the same one.
  for (int n = 2; given.count(path) > 0 || fs::exists(path, ec); ++n)
    path = dir / (op + "-" + ts + "-" + std::to_string(n) + ".log");
  given.insert(path);
  return path;
}

void set_timeout_scale(double scale) { g_timeout_scale.store(scale); }
// Applies the same multiplier as run_shown, for callers that compute their own deadlines.
double scaled(double seconds) { return seconds * g_timeout_scale.load(); }

}  // namespace core::onec
