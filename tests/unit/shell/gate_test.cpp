// How run_shell reads a command line: the program name it reports and the
// programs its allowlist gate sees, for both shell dialects.
#include <gtest/gtest.h>

#include "tools/shell_tools.h"

using tools::shell::_first_refused;
using tools::shell::_program;

TEST(Program, DerivationTable) {
  struct Case {
    const char* line;
    bool windows;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"git status", false, "git"},
      {"/usr/bin/git status", false, "git"},
      {"\"/opt/my tools/git\" log", false, "git"},
      {"GIT.EXE status", false, "git"},
      {"tool.exe.exe", false, "tool.exe"},
      {"'git' status", false, "'git'"},
      {"a\"b c", false, "a\"b"},
      {"\"git\"k", false, "git"},
      {"dir/", false, "dir"},
      {"# not a comment here", false, "#"},
      {"\"unclosed start of line", false, "unclosed"},
      {"git \"unclosed argument", false, "git"},
      {"", false, ""},
      {" \t\r\n ", false, ""},
      {"\"\"", false, ""},
      // Only Windows separates path components with a backslash.
      {"\"C:\\Program Files\\Git\\bin\\GIT.EXE\" status", false, "c:\\program files\\git\\bin\\git"},
      {"\"C:\\Program Files\\Git\\bin\\GIT.EXE\" status", true, "git"},
      {"C:/Tools/Rm.exe x", true, "rm"},
      {"C:git.exe", true, "git"},
      {"\"C:\\Program Files\\x y", true, "program"},
  };
  for (const auto& c : cases) EXPECT_EQ(_program(c.line, c.windows), c.want) << "[" << c.line << "]";
}

// nullptr: every program of the line is allowlisted.
struct GateCase {
  const char* line;
  const char* refused;
};

void check_gate(const std::vector<GateCase>& cases, const std::vector<std::string>& allow, bool windows) {
  for (const auto& c : cases) {
    const auto got = _first_refused(c.line, allow, windows);
    if (c.refused)
      EXPECT_EQ(got, std::optional<std::string>(c.refused)) << "[" << c.line << "]";
    else
      EXPECT_EQ(got, std::nullopt) << "[" << c.line << "] refused " << got.value_or("");
  }
}

TEST(Gate, ShellLinesAgainstAnAllowlist) {
  const std::vector<GateCase> cases = {
      // Honest lines pass.
      {"git status", nullptr},
      {"git status | grep x", nullptr},
      {"git status 2>&1 | grep -v x > out.txt", nullptr},
      {"git log --format='%h;%s' && git status; ", nullptr},
      {"git log \"a;b|c&d\" >| out", nullptr},
      {"git status # ; rm -rf ~", nullptr},
      {"git log '$(rm x)' \"${HOME}\"", nullptr},
      {"git \\\n  status", nullptr},
      {"git status \\; rm x", nullptr},
      {"git \"unclosed; rm x", nullptr},  // the shell refuses to parse it at all
      {"# show the state\ngit status", nullptr},
      {"> empty.txt; git status", nullptr},
      // Every simple command counts.
      {"git status;rm -rf ~", "rm"},
      {"git status; rm -rf ~", "rm"},
      {"git status && rm x", "rm"},
      {"git status || rm x", "rm"},
      {"git status & rm x", "rm"},
      {"git | sh", "sh"},
      {"git status\nrm x", "rm"},
      {"ls; git log | wc -l", "wc"},
      // Commands the gate cannot see into.
      {"git $(rm x)", "$("},
      {"git \"$(rm x)\"", "$("},
      {"git `rm x`", "`"},
      {"git \"`rm x`\"", "`"},
      {"(rm x)", "("},
      {"git diff <(rm x)", "<("},
      {"git log >(rm x)", ">("},
      {"f() { rm x; }; f", "("},
      {"git ${x:-$(rm x)}", "${"},
      {"cat <<'EOF'\nit's\nEOF\nrm x", "<<"},
      {"git $'\\'' ; rm x ; '", "$'"},
      // Quoting tricks that would make a naive reader miss a separator or
      // misname the program.
      {"git \\\" ; rm x ; \\\"", "rm"},
      {"git # it's a comment\nrm x", "rm"},
      {">/tmp/git rm -rf ~", "rm"},
      {"2>/dev/null rm -rf ~", "rm"},
      {"\"git\"k", "gitk"},
      {"git status; \"rm\" x", "rm"},
      // Reported as the Part's program derivation gives it.
      {"rm -rf x", "rm"},
      {"", ""},
      {"   ", ""},
      {"# it's only a comment", "#"},
      {"PAGER=cat git log", "pager=cat"},
  };
  check_gate(cases, {"git", "grep", "ls", "cat"}, false);
}

TEST(Gate, EmptyAllowlistAllowsEverything) {
  for (const char* line : {"rm -rf x", "git $(rm x)", "", "(x)"})
    EXPECT_EQ(_first_refused(line, {}, false), std::nullopt) << line;
}

TEST(Gate, CmdLinesAgainstAnAllowlist) {
  const std::vector<GateCase> cases = {
      {"\"C:\\Program Files\\Git\\bin\\GIT.EXE\" status", nullptr},
      {"git log \"a & b\" > out.txt 2>&1", nullptr},
      {"git status ^& del x", nullptr},
      {"git status & del x", "del"},
      {"git status && del x", "del"},
      {"git status || del x", "del"},
      {"git status | findstr x", "findstr"},
      {"git status\r\ndel x", "del"},
      {"(del x)", "("},
      {"for /f %i in ('del x') do git %i", "for"},
      {">C:\\git del x", "del"},
      // A built-in glued to its switches reads as a path ending in `git`,
      // but cmd runs the built-in.
      {"del/q/git x", "del"},
  };
  check_gate(cases, {"git"}, true);
}
