/*
 * Reads and rewrites one YAML mapping file. Every reader goes through read_mapping, which turns an
 * absent or empty file into an empty mapping and rejects invalid YAML or a non-mapping top level.
 * update_onec_configs locks the file, reads it, lets a callback edit it and writes it back
 * atomically. upsert_onec_config builds on update_onec_configs, and normalise_configs turns either
 * shape of "configs" into one list form.
 */
#include "core/service_configs.h"

#include "core/platform.h"
#include "util/fs.h"
#include "util/yaml.h"

namespace core::service_configs {

namespace fs = std::filesystem;

namespace {

Doc read_mapping(const fs::path& path) {
  std::error_code ec;
  // An absent file is an empty mapping and is never read.
  if (!fs::exists(path, ec)) return Doc::object();
  const std::string text = util::fs::read_file(path);
  Doc doc;
  try {
    doc = util::yaml::load(text);
  } catch (const util::yaml::YamlError& e) {
    throw ConfigFileError(platform::path_text(path) + " is not valid YAML: " + e.what());
  }
  // An empty document loads as null and becomes an empty mapping.
  if (doc.is_null()) return Doc::object();
  if (!doc.is_object()) throw ConfigFileError(platform::path_text(path) + " does not hold a mapping at its top level");
  return doc;
}

}  // namespace

Doc load_onec_configs(const fs::path& path) { return read_mapping(path); }

Doc normalise_configs(const Doc& configs) {
  Doc out = Doc::array();
  if (configs.is_object()) {
    // The mapping form becomes entries, so {a: /x} gives [{name: a, path: /x}].
    for (const auto& [name, p] : configs.items()) out.push_back(Doc{{"name", name}, {"path", p}});
  } else if (configs.is_array()) {
    for (const auto& item : configs) {
      if (item.is_object())
        out.push_back(item);
      else if (item.is_string())
        out.push_back(Doc{{"path", item}});
    }
  }
  return out;
}

Doc list_onec_configs(const fs::path& path) {
  const Doc doc = read_mapping(path);
  return normalise_configs(doc.contains("configs") ? doc["configs"] : Doc());
}

Doc update_onec_configs(const fs::path& path, const std::function<void(Doc&)>& change) {
  fs::create_directories(path.parent_path());
  util::fs::FileLock lock(path);
  Doc doc = read_mapping(path);
  // The callback runs under the lock. If it throws, nothing is written.
  change(doc);
  util::fs::write_file_atomic(path, util::yaml::emit(doc));
  return doc;
}

Doc upsert_onec_config(const fs::path& path, const std::string& slug, const std::string& config_path) {
  std::string action;
  Doc written;
  update_onec_configs(path, [&](Doc& doc) {
    Doc list = normalise_configs(doc.contains("configs") ? doc["configs"] : Doc());
    action = "added";
    for (auto& entry : list) {
      // Only a string name exactly equal to the slug matches, and the loop stops at the first
      // match.
      if (entry.contains("name") && entry["name"].is_string() && entry["name"].get<std::string>() == slug) {
        entry["path"] = config_path;
        action = "updated";
        break;
      }
    }
    if (action == "added") list.push_back(Doc{{"name", slug}, {"path", config_path}});
    // Assigning an existing key keeps its place; a new one goes last.
    doc["configs"] = list;
    written = list;
  });
  return Doc{{"action", action}, {"slug", slug}, {"path", config_path}, {"configs", written}};
}

}  // namespace core::service_configs
