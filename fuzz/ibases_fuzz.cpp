// An infobase list file of any bytes: decoded, split into sections and read
// into entries the way discovery reads the host's lists.
#include <algorithm>
#include <set>

#include "core/onec_env.h"
#include "fuzz_support.h"
#include "util/text.h"

namespace env = core::onec_env;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  const std::string text = env::decode_list(bytes);
  fuzz::check(util::is_valid_utf8(text), "decode_list gave ill-formed UTF-8");
  const auto sections = env::parse_sections(text);

  const auto path = fuzz::write_file(fuzz::scratch() / "ibases.v8i", bytes);
  const auto entries = env::read_list(path);
  fuzz::check(entries.size() == sections.size(), "read_list and parse_sections disagree on the sections");

  static const std::set<std::string> kinds = {"file", "server", "unknown"};
  for (const auto& entry : entries) {
    fuzz::check(kinds.count(entry.at("kind").get<std::string>()) == 1, "unknown infobase kind", entry.dump());
    // Entries go out in answers: they must serialise without complaint.
    try {
      (void)entry.dump();
    } catch (const std::exception& e) {
      fuzz::fail("an infobase entry does not serialise", e.what());
    }
  }

  // The merged view keeps each name once, the first one met.
  const auto merged = env::merge_lists({path, path});
  std::set<std::string> names;
  for (const auto& e : merged)
    fuzz::check(names.insert(e.at("name").get<std::string>()).second, "merge_lists kept a name twice");
  for (const auto& s : sections) fuzz::check(names.count(s.name) == 1, "merge_lists lost a name", s.name);
  return 0;
}
