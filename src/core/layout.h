#pragma once
// Every path the system reads or writes, derived from the stack root.
// Computing a path never touches the file system; `ensure` creates the skeleton.
#include <filesystem>
#include <string>

namespace core {

struct Layout {
  std::filesystem::path root;  // absolute

  std::filesystem::path servers_dir() const { return root / "servers"; }
  std::filesystem::path data_dir() const { return root / "data"; }
  std::filesystem::path configs_dir() const { return data_dir() / "configs"; }
  std::filesystem::path hbk_dir() const { return data_dir() / "hbk"; }
  std::filesystem::path backups_dir() const { return data_dir() / "backups"; }
  std::filesystem::path extensions_dir() const { return data_dir() / "extensions"; }
  std::filesystem::path etc_dir() const { return root / "etc"; }
  std::filesystem::path secrets_dir() const { return root / "secrets"; }
  std::filesystem::path logs_dir() const { return root / "logs"; }
  std::filesystem::path runtime_dir() const { return root / "runtime"; }
  std::filesystem::path quorvel_yaml() const { return etc_dir() / "quorvel.yaml"; }
  std::filesystem::path onec_configs_yaml() const { return etc_dir() / "onec.configs.yaml"; }
  std::filesystem::path querydb_config() const { return etc_dir() / "querydb.config.json"; }
  std::filesystem::path connector_config() const { return etc_dir() / "connector.config.json"; }
  std::filesystem::path secrets_file() const { return secrets_dir() / "secrets.enc"; }
  std::filesystem::path audit_log() const { return logs_dir() / "audit.log"; }

  std::filesystem::path server_dir(const std::string& name) const { return servers_dir() / name; }
  std::filesystem::path config_source_dir(const std::string& slug) const { return configs_dir() / slug; }

  // Creates the directory skeleton (idempotent) and restricts `secrets` to
  // its owner. Throws std::filesystem::filesystem_error when a directory
  // cannot be created.
  void ensure() const;
};

}  // namespace core
