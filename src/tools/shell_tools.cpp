// The gated shell command: the last resort when no curated tool fits.
#include "tools/shell_tools.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/proc.h"
#include "core/runtime.h"
#include "tools/_common.h"
#include "tools/catalogue.h"
#include "util/fs.h"
#include "util/text.h"

namespace tools {

namespace shell {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ws(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_ws(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> program_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ws(s[i])) ++i;
    if (i >= s.size()) break;
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return split_ws(s);
      out.emplace_back(s.substr(i, close - i + 1));
      i = close + 1;
    } else {
      std::size_t j = i;
      while (j < s.size() && !is_ws(s[j])) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// Last path component, lower-cased, one `.exe` removed.
std::string name_of(std::string word, bool windows) {
  auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  if (windows && word.size() >= 2 && word[1] == ':' && std::isalpha(static_cast<unsigned char>(word[0])))
    word.erase(0, 2);
  while (!word.empty() && is_sep(word.back())) word.pop_back();
  std::size_t cut = word.size();
  while (cut > 0 && !is_sep(word[cut - 1])) --cut;
  std::string name = util::ascii_lower(word.substr(cut));
  if (util::ends_with(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

// cmd's built-in commands that it recognises even when a switch or a path
// follows without a blank (`del/q`, `rd\x`), so that such a word is checked
// under the name cmd actually runs.
constexpr const char* CMD_BUILTINS[] = {"assoc", "break", "call", "cd", "chdir", "cls", "color", "copy", "date",
                                        "del", "dir", "echo", "endlocal", "erase", "exit", "for", "ftype", "goto",
                                        "if", "md", "mkdir", "mklink", "move", "path", "pause", "popd", "prompt",
                                        "pushd", "rd", "rem", "ren", "rename", "rmdir", "set", "setlocal", "shift",
                                        "start", "time", "title", "type", "ver", "verify", "vol"};

// A lexer that follows the shell's own quoting closely enough never to see
// fewer command boundaries than the shell does. Where it cannot follow (a
// construct that runs a command of its own), it stops and reports the
// construct, which refuses the line.
class Lexer {
 public:
  Lexer(std::string_view s, bool windows) : s_(s), windows_(windows) {}

  std::vector<Item> run() {
    if (windows_)
      lex_cmd();
    else
      lex_sh();
    if (!stopped_) end_segment(s_.size());
    // Nothing that runs a program (a blank line, a comment, only a
    // redirection): the line's reported program stands for it.
    if (items_.empty()) items_.push_back({_program(s_, windows_), false});
    return items_;
  }

 private:
  std::string_view s_;
  bool windows_;
  std::size_t i_ = 0;
  bool stopped_ = false;
  std::vector<Item> items_;
  // The segment being read.
  std::size_t seg_begin_ = 0;
  std::optional<std::string> command_word_;
  std::string word_;
  bool in_word_ = false;
  bool word_quoted_ = false;
  bool target_pending_ = false;

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void add(char c) {
    word_ += c;
    in_word_ = true;
  }
  void add(std::string_view t) {
    word_.append(t);
    in_word_ = true;
  }

  void end_word() {
    if (!in_word_) return;
    if (target_pending_)
      target_pending_ = false;  // a redirection's file, not a command
    else if (!command_word_)
      command_word_ = word_;
    word_.clear();
    in_word_ = false;
    word_quoted_ = false;
  }

  void end_segment(std::size_t at_pos) {
    end_word();
    // A segment without a command word (blank, a comment, redirections
    // only) starts no program.
    if (command_word_) push_programs(_program(s_.substr(seg_begin_, at_pos - seg_begin_), windows_));
    seg_begin_ = at_pos + 1;
    command_word_.reset();
    target_pending_ = false;
  }

  // The word the shell will run comes first (it is what a refusal should
  // name); the reported derivation follows when it differs.
  void push_programs(const std::string& first) {
    const std::string actual = name_of(*command_word_, windows_);
    items_.push_back({actual, false});
    if (first != actual) items_.push_back({first, false});
    if (windows_) add_cmd_builtin(*command_word_, first, actual);
  }

  void add_cmd_builtin(const std::string& word, const std::string& first, const std::string& actual) {
    std::size_t k = 0;
    while (k < word.size() && std::isalpha(static_cast<unsigned char>(word[k]))) ++k;
    if (k == 0 || k == word.size()) return;
    const std::string head = util::ascii_lower(word.substr(0, k));
    for (const char* b : CMD_BUILTINS)
      if (head == b && head != first && head != actual) items_.push_back({head, false});
  }

  // Stops at a construct the gate cannot see into. The segment's program is
  // reported first when its command word was already complete.
  void construct(std::string name) {
    if (command_word_) push_programs(_program(s_.substr(seg_begin_, i_ - seg_begin_), windows_));
    items_.push_back({std::move(name), true});
    stopped_ = true;
  }

  // `${...}` with plain contents is a word like any other; anything that
  // could nest quotes or commands inside it is beyond the gate.
  bool simple_braces() {
    const std::size_t close = s_.find('}', i_ + 2);
    if (close == std::string_view::npos) return false;
    for (std::size_t k = i_ + 2; k < close; ++k)
      if (std::strchr("'\"\\`$(){}\n", s_[k])) return false;
    add(s_.substr(i_, close - i_ + 1));
    i_ = close + 1;
    return true;
  }

  // Redirection operator at i_; its file is the next word.
  bool redirection() {
    const char c = s_[i_];
    // Digits right before the operator name a descriptor, not a command.
    const bool fd_number = in_word_ && !word_quoted_ && !word_.empty() &&
                           std::all_of(word_.begin(), word_.end(), [](char d) { return d >= '0' && d <= '9'; });
    if (fd_number) {
      word_.clear();
      in_word_ = false;
    } else {
      end_word();
    }
    if (!windows_ && c == '<' && at(i_ + 1) == '<') {
      construct("<<");
      return false;
    }
    if (at(i_ + 1) == '(') {
      construct(std::string(1, c) + "(");
      return false;
    }
    ++i_;
    const char n = at(i_);
    if (n == '&' || (c == '>' && (n == '>' || n == '|')) || (c == '<' && n == '>')) ++i_;
    target_pending_ = true;
    return true;
  }

  void lex_sh() {
    while (i_ < s_.size() && !stopped_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        end_word();
        ++i_;
      } else if (c == '\n' || c == ';' || c == '&' || c == '|') {
        end_segment(i_);
        ++i_;
      } else if (c == '#' && !in_word_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\\') {
        if (at(i_ + 1) == '\n') {
          i_ += 2;
        } else {
          if (i_ + 1 < s_.size()) add(s_[i_ + 1]);
          word_quoted_ = true;
          i_ += 2;
        }
      } else if (c == '\'') {
        word_quoted_ = true;
        in_word_ = true;
        const std::size_t close = s_.find('\'', i_ + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        add(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else if (c == '"') {
        word_quoted_ = true;
        in_word_ = true;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"' && !stopped_) {
          const char d = s_[i_];
          if (d == '\\' && i_ + 1 < s_.size() && std::strchr("$`\"\\\n", s_[i_ + 1])) {
            if (s_[i_ + 1] != '\n') add(s_[i_ + 1]);
            i_ += 2;
          } else if (d == '`') {
            construct("`");
          } else if (d == '$' && at(i_ + 1) == '(') {
            construct("$(");
          } else if (d == '$' && at(i_ + 1) == '{') {
            if (!simple_braces()) construct("${");
          } else {
            add(d);
            ++i_;
          }
        }
        ++i_;
      } else if (c == '`') {
        construct("`");
      } else if (c == '$' && at(i_ + 1) == '(') {
        construct("$(");
      } else if (c == '$' && at(i_ + 1) == '{') {
        if (!simple_braces()) construct("${");
      } else if (c == '$' && at(i_ + 1) == '\'') {
        // Where /bin/sh is bash, $'...' quotes with backslash escapes of its
        // own, which would let a quote hide a separator from this reader.
        construct("$'");
      } else if (c == '(' || c == ')') {
        construct(std::string(1, c));
      } else if (c == '<' || c == '>') {
        redirection();
      } else {
        add(c);
        ++i_;
      }
    }
  }

  // cmd: `&`, `&&`, `|`, `||` and line breaks separate commands, `^`
  // escapes the next character outside quotes, only double quotes quote,
  // and parentheses group commands.
  void lex_cmd() {
    while (i_ < s_.size() && !stopped_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '=') {
        end_word();
        ++i_;
      } else if (c == '\n' || c == '\r' || c == '&' || c == '|') {
        end_segment(i_);
        ++i_;
      } else if (c == '^') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] != '\n' && s_[i_ + 1] != '\r') add(s_[i_ + 1]);
        word_quoted_ = true;
        i_ += 2;
      } else if (c == '"') {
        word_quoted_ = true;
        in_word_ = true;
        const std::size_t close = s_.find('"', i_ + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        const std::string_view inner = s_.substr(i_ + 1, end - i_ - 1);
        // A line break ends the command even inside quotes.
        const std::size_t brk = inner.find_first_of("\r\n");
        if (brk != std::string_view::npos) {
          add(inner.substr(0, brk));
          i_ = i_ + 1 + brk;
          continue;
        }
        add(inner);
        i_ = end + 1;
      } else if (c == '(' || c == ')') {
        construct(std::string(1, c));
      } else if (c == '<' || c == '>') {
        redirection();
      } else {
        add(c);
        ++i_;
      }
    }
  }
};

}  // namespace

std::string _program(std::string_view command, bool windows) {
  const auto tokens = program_tokens(command);
  if (tokens.empty()) return "";
  std::string first = tokens.front();
  const std::size_t b = first.find_first_not_of('"');
  if (b == std::string::npos) return "";
  first = first.substr(b, first.find_last_not_of('"') - b + 1);
  return name_of(first, windows);
}

std::vector<Item> _commands(std::string_view command, bool windows) { return Lexer(command, windows).run(); }

std::optional<std::string> _first_refused(std::string_view command, const std::vector<std::string>& allowlist,
                                          bool windows) {
  if (allowlist.empty()) return std::nullopt;
  for (const auto& item : _commands(command, windows)) {
    if (item.construct || std::find(allowlist.begin(), allowlist.end(), item.name) == allowlist.end())
      return item.name;
  }
  return std::nullopt;
}

}  // namespace shell

namespace {

std::string sorted_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return util::quoted_list(names);
}

mcp::ToolResult run_shell(const mcp::Args& args, mcp::CallContext& ctx) {
  const auto& rt = core::get_runtime();
  const auto& settings = rt.settings;
  if (!settings.shell_enabled) return answer(error("run_shell is disabled (shell_enabled: false in quorvel.yaml)"));

  const std::string command = args.str("command");
  const bool windows = util::fs::is_windows();
  const std::string program = shell::_program(command, windows);
  const auto refused = shell::_first_refused(command, settings.shell_allowlist, windows);
  if (refused && !args.flag("force"))
    return answer(error("program '" + *refused + "' is not in shell_allowlist (" +
                        sorted_list(settings.shell_allowlist) + "); pass force=true to run it anyway"));

  const std::string given_cwd = args.str("cwd");
  const std::string cwd = given_cwd.empty() ? rt.layout.root.string() : given_cwd;
  if (!args.flag("execute")) {
    rt.audit.record("run_shell", {{"command", command}, {"cwd", cwd}}, "ok", "dry-run");
    return answer(ok({{"dry_run", true},
                      {"command", command},
                      {"cwd", cwd},
                      {"program", program},
                      {"allowlisted", !refused}}));
  }

  const std::int64_t timeout = std::max<std::int64_t>(args.integer("timeout"), 0);
  core::proc::Argv argv;
  if (windows)
    argv = {util::fs::env("COMSPEC").value_or("cmd.exe"), "/c", command};
  else
    argv = {"/bin/sh", "-c", command};
  core::proc::ExecOptions options;
  options.cwd = std::filesystem::path(cwd);
  options.timeout = static_cast<double>(timeout);
  options.cancel = &ctx.cancel;
  options.keep = 6000;
  options.universal_newlines = true;
  options.windows_shell_line = windows;
  const auto r = core::proc::execute(argv, options);

  using Kind = core::proc::Execution::Kind;
  switch (r.kind) {
    case Kind::NotFound:
      // A missing working directory (or shell) is a failed call, not a result.
      throw std::runtime_error(r.error);
    case Kind::TimedOut:
      rt.audit.record("run_shell", {{"command", command}}, "error", "timeout " + std::to_string(timeout) + "s");
      return answer(error("command timed out after " + std::to_string(timeout) + "s", {{"command", command}}));
    case Kind::Cancelled:
      rt.audit.record("run_shell", {{"command", command}}, "error", "cancelled");
      return answer(error("command cancelled", {{"command", command}}));
    case Kind::Exited:
      break;
  }
  rt.audit.record("run_shell", {{"command", command}, {"cwd", cwd}}, r.returncode == 0 ? "ok" : "error",
                  "rc=" + std::to_string(r.returncode));
  return answer(ok({{"command", command},
                    {"cwd", cwd},
                    {"forced", refused.has_value()},
                    {"returncode", r.returncode},
                    {"success", r.returncode == 0},
                    {"output", r.output}}));
}

}  // namespace

void add_shell_tools(std::vector<mcp::Tool>& out) {
  out.push_back(
      {"run_shell",
       "Run an arbitrary shell command on the host: the gated escape hatch for when no other tool fits. Dry run by "
       "default: answers with the command, the resolved working directory, the program name and whether the "
       "allowlist admits it, running nothing; execute=true runs it through the OS shell (/bin/sh -c, or cmd /c on "
       "Windows), so pipes and redirection work. Disabled entirely when shell_enabled is false; when "
       "shell_allowlist is set, every program of the line must be on it unless force=true. Audited.",
       {mcp::required("command", ParamType::String, "The shell command line; pipes and redirection allowed."),
        mcp::optional("cwd", ParamType::String, nullptr,
                      "Working directory; absent or empty means the stack root."),
        mcp::optional("timeout", ParamType::Integer, 120, "Seconds after which the command is killed."),
        mcp::optional("execute", ParamType::Boolean, false, "Run the command; false returns it without running."),
        mcp::optional("force", ParamType::Boolean, false,
                      "Run even when a program is not in shell_allowlist.")},
       {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
       run_shell});
}

}  // namespace tools
