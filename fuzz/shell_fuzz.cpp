// Command lines of any text read the way run_shell's gate reads them, in
// both shell dialects; the input's last line doubles as the allowlist.
#include <algorithm>

#include "fuzz_support.h"
#include "tools/shell_tools.h"

namespace shell = tools::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto cut = input.rfind('\n');
  const std::string_view command = cut == std::string_view::npos ? input : input.substr(0, cut);
  std::vector<std::string> allowlist;
  if (cut != std::string_view::npos)
    for (std::string_view rest = input.substr(cut + 1); !rest.empty();) {
      const auto blank = rest.find(' ');
      if (blank != 0) allowlist.emplace_back(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }

  for (const bool windows : {false, true}) {
    const std::string program = shell::_program(command, windows);
    fuzz::check(program.find('/') == std::string::npos, "the program name keeps a directory", program);
    if (windows) fuzz::check(program.find('\\') == std::string::npos, "the program name keeps a directory", program);

    const auto items = shell::_commands(command, windows);

    const auto refused = shell::_first_refused(command, allowlist, windows);
    if (allowlist.empty()) {
      fuzz::check(!refused, "an empty allowlist refused a program");
      continue;
    }
    // What the gate names is one of the line's programs or constructs, so
    // the refusal message points at something the agent actually wrote.
    if (refused) {
      const bool named = std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.name == *refused; });
      fuzz::check(named, "the gate refused something the line does not hold", *refused);
    }
    for (const auto& item : items) {
      if (item.construct) continue;
      fuzz::check(item.name.find('/') == std::string::npos, "a program of the line keeps a directory", item.name);
    }
  }
  return 0;
}
