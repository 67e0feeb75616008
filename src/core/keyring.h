#pragma once
// The OS credential store, reduced to what the credential store needs: read
// and save one text entry addressed by service and user name. On Linux it is
// the Secret Service (libsecret, generic schema with the attributes `service`
// and `username`, so operators can use secret-tool on the same entry); on
// Windows the Credential Manager. keyring_posix.cpp / keyring_win.cpp.
//
// Calls never prompt and never hang: each one is bounded by a deadline after
// which it gives up and reports the store as unusable.
#include <chrono>
#include <string>

namespace core::keyring {

inline constexpr const char* SERVICE = "mcp-quorvel";
inline constexpr const char* USER = "fernet-key";

// Long enough for a live daemon (tens of milliseconds), short enough that a
// frozen bus never stalls a tool call for long.
inline constexpr std::chrono::milliseconds DEADLINE{2000};

struct Lookup {
  enum class State {
    Found,     // `value` holds the entry (possibly empty)
    Absent,    // the store answered and holds no such entry
    Unusable,  // no store, no answer in time, or the entry exists but cannot be read without unlocking
  };
  State state = State::Unusable;
  std::string value;
  std::string reason;  // why, for Unusable (for the debug log; never a secret)
};

Lookup lookup(const std::string& service, const std::string& user, std::chrono::milliseconds deadline = DEADLINE);

// Creates or replaces the entry. Returns "" on success, else the reason.
std::string store(const std::string& service, const std::string& user, const std::string& value,
                  std::chrono::milliseconds deadline = DEADLINE);

}  // namespace core::keyring
