#pragma once
// The encrypted credential store over secrets/secrets.enc.
#include <filesystem>
#include <string>

namespace core {

struct SecretStore {
  std::filesystem::path path;
  std::string backend = "auto";  // "auto", "env" or "keyring"
};

}  // namespace core
