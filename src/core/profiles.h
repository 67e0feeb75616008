#pragma once
// Install profiles: fixed presets of stack servers that one install covers.
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace core::profiles {

inline constexpr const char* CONNECTOR = "connector";

struct Profile {
  std::string name;
  std::string description;
  std::vector<std::string> servers;
  bool rag = true;
  std::string note;

  // Install order: the servers except the connector, then the connector once.
  std::vector<std::string> components() const;
};

// The catalogue in its fixed order.
const std::vector<Profile>& PROFILES();

std::optional<Profile> get(const std::string& name);
std::vector<std::string> names();
util::Doc describe(const Profile& profile);

}  // namespace core::profiles
