#pragma once
// etc/onec.configs.yaml: the configuration exports the `onec` server serves,
// plus that server's own settings. Every writer goes through update(), which
// holds an advisory lock for the whole read-modify-write and replaces the
// file atomically, so concurrent registrations both survive and a crash
// never leaves a torn file. Keys this unit does not know are kept, in place.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace core::service_configs {

using Doc = nlohmann::ordered_json;

// The file is not YAML, or its top level is not a mapping.
struct ConfigFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's mapping; an empty mapping when the file is absent or empty.
Doc load_onec_configs(const std::filesystem::path& path);

// `configs` in its list form: a mapping of name to path becomes entries
// {name, path}; a bare text item becomes {path}; other items are dropped;
// any other type (or absence) is an empty list.
Doc normalise_configs(const Doc& configs);

// The normalised entries of the file.
Doc list_onec_configs(const std::filesystem::path& path);

// Reads the mapping under the lock, lets `change` edit it, and writes it
// back atomically (creating the parent directory). Returns the mapping as
// written.
Doc update_onec_configs(const std::filesystem::path& path, const std::function<void(Doc&)>& change);

// Registers config_path under `slug`: the first entry named exactly `slug`
// gets the new path ("updated"), else a new entry is appended ("added").
// Returns {action, slug, path, configs}.
Doc upsert_onec_config(const std::filesystem::path& path, const std::string& slug, const std::string& config_path);

}  // namespace core::service_configs
