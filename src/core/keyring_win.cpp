// The Windows Credential Manager: one generic credential whose target name is
// the service and whose user name is the user. Its calls are local and never
// prompt, so the deadline has nothing to bound here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <cwchar>
#include <string>
#include <vector>

#include "core/keyring.h"

namespace core::keyring {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, std::size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string last_error_text(const char* what) { return std::string(what) + " failed with error " + std::to_string(GetLastError()); }

}  // namespace

Lookup lookup(const std::string& service, const std::string& user, std::chrono::milliseconds) {
  Lookup out;
  const std::wstring target = widen(service);
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    if (GetLastError() == ERROR_NOT_FOUND) {
      out.state = Lookup::State::Absent;
    } else {
      out.reason = last_error_text("CredRead");
    }
    return out;
  }
  const std::string stored_user = cred->UserName ? narrow(cred->UserName, wcslen(cred->UserName)) : std::string();
  if (stored_user != user) {
    // Another program's credential under the same target name.
    out.state = Lookup::State::Absent;
  } else {
    // Blobs written by us are UTF-8; blobs written by other tools are UTF-16.
    const auto* blob = reinterpret_cast<const char*>(cred->CredentialBlob);
    const std::size_t size = cred->CredentialBlobSize;
    bool utf16 = size >= 2 && size % 2 == 0;
    for (std::size_t i = 1; utf16 && i < size; i += 2) utf16 = blob[i] == 0;
    out.value = utf16 ? narrow(reinterpret_cast<const wchar_t*>(blob), size / 2) : std::string(blob, size);
    out.state = Lookup::State::Found;
  }
  CredFree(cred);
  return out;
}

std::string store(const std::string& service, const std::string& user, const std::string& value,
                  std::chrono::milliseconds) {
  std::wstring target = widen(service);
  std::wstring user_name = widen(user);
  std::vector<char> blob(value.begin(), value.end());
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user_name.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&cred, 0)) return last_error_text("CredWrite");
  return "";
}

}  // namespace core::keyring
