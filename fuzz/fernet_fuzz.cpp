// Tokens and keys of any text: decoding must refuse what is not a valid token
// made with our key, and never read or write out of bounds doing so.
#include <array>

#include "core/fernet.h"
#include "fuzz_support.h"

namespace fernet = core::fernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  static const fernet::Fernet f(fernet::b64url_encode(std::string(32, '\x5a')));

  try {
    (void)f.decrypt(text);
  } catch (const fernet::TokenError&) {
  }

  // A key of any text either loads or is refused with KeyError.
  try {
    fernet::Fernet other(text);
    (void)other.encrypt("x");
  } catch (const fernet::KeyError&) {
  }

  // Any bytes survive a round trip through the Base64 text.
  std::string raw;
  fuzz::check(fernet::b64url_decode(fernet::b64url_encode(text), raw) && raw == text,
              "bytes do not survive a Base64 round trip");

  // The input as a plaintext comes back unchanged, and an altered token is
  // refused.
  const std::array<unsigned char, 16> iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string token = f.encrypt_at(text, 1700000000, iv);
  fuzz::check(f.decrypt(token) == text, "a token does not decrypt to its plaintext");
  if (size > 0) {
    std::string bytes;
    fuzz::check(fernet::b64url_decode(token, bytes), "our own token is not Base64");
    bytes[data[0] % bytes.size()] ^= static_cast<char>(1 + data[size - 1] % 255);
    try {
      (void)f.decrypt(fernet::b64url_encode(bytes));
      fuzz::fail("an altered token was accepted");
    } catch (const fernet::TokenError&) {
    }
  }
  return 0;
}
