#pragma once
// Fernet tokens (the published format) on OpenSSL: the cipher of the
// credential store. A token is version 0x80, an 8-byte big-endian timestamp,
// a 16-byte IV, AES-128-CBC ciphertext (PKCS7) and an HMAC-SHA256 over all of
// that, written as URL-safe Base64 with padding. A key is 32 bytes in the
// same Base64: the first half signs, the second half encrypts.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core::fernet {

// Anything wrong with a key or a token; the two kinds below say which.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The key text is not 32 bytes of URL-safe Base64.
struct KeyError : Error {
  using Error::Error;
};

// The token is malformed, was made with another key or was altered.
struct TokenError : Error {
  using Error::Error;
};

// A fresh key from the OS's secure random source, as 44 characters.
std::string generate_key();

class Fernet {
 public:
  // Throws KeyError. Blanks around the key are ignored (a key pasted from a
  // terminal often carries a line feed).
  explicit Fernet(std::string_view key);

  // Encrypts with the current time and a random IV.
  std::string encrypt(std::string_view plaintext) const;

  // The token for a given moment and IV; encrypt() is this with fresh values.
  std::string encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                         const std::array<unsigned char, 16>& iv) const;

  // Verifies and decrypts; the token's age is not limited. Throws TokenError.
  std::string decrypt(std::string_view token) const;

 private:
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

// URL-safe Base64 with padding. decode returns false on any character outside
// the alphabet, wrong padding or a length that is not a multiple of four.
std::string b64url_encode(std::string_view bytes);
bool b64url_decode(std::string_view text, std::string& out);

}  // namespace core::fernet
