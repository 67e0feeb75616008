// quorvel.yaml and etc/onec.configs.yaml of any bytes. Each loader either
// reads the file or refuses it with its own error; a configs file it reads
// comes back unchanged after one of our rewrites.
#include "config/settings.h"
#include "core/service_configs.h"
#include "fuzz_support.h"

namespace cfgs = core::service_configs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  const auto settings_file = fuzz::write_file(fuzz::scratch() / "quorvel.yaml", bytes);
  try {
    const config::Settings s = config::load_settings(settings_file.string(), {});
    fuzz::check(!s.stack_root.empty(), "settings loaded without a stack root");
    fuzz::check(s.port >= 0 && s.port <= 65535, "settings loaded with a port out of range");
  } catch (const config::SettingsError&) {
  }

  const auto configs_file = fuzz::write_file(fuzz::scratch() / "onec.configs.yaml", bytes);
  cfgs::Doc first;
  try {
    first = cfgs::load_onec_configs(configs_file);
  } catch (const cfgs::ConfigFileError&) {
    return 0;
  }
  fuzz::check(first.is_object(), "the configs file loaded as something other than a mapping");
  const cfgs::Doc listed = cfgs::normalise_configs(first.contains("configs") ? first["configs"] : cfgs::Doc());
  fuzz::check(listed.is_array(), "normalised configs are not a list");
  for (const auto& entry : listed) fuzz::check(entry.is_object(), "a normalised config entry is not a mapping");

  // A registration rewrites the whole file: whatever it did not touch must
  // read back as it was (texts with ill-formed UTF-8 excepted, which the
  // writer replaces).
  const cfgs::Doc written = cfgs::update_onec_configs(configs_file, [](cfgs::Doc&) {});
  const cfgs::Doc again = cfgs::load_onec_configs(configs_file);
  const auto shown = [](const cfgs::Doc& d) { return d.dump(-1, ' ', false, cfgs::Doc::error_handler_t::replace); };
  fuzz::check(shown(again) == shown(first), "a rewritten configs file reads back differently",
              shown(first) + "\n  became\n  " + shown(again));
  return 0;
}
