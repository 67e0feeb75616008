/*
 * Implements Fernet tokens on OpenSSL. The constructor splits a 32-byte key into a signing half
 * and an encryption half. encrypt_at assembles the header, the AES-128-CBC ciphertext and the
 * HMAC, then Base64-encodes the whole token. decrypt checks the length, version and MAC before it
 * decrypts. A hand-written URL-safe Base64 codec with strict padding serves both keys and tokens.
 * Small helpers wrap OpenSSL's HMAC, its random source and the lifetime of a cipher context.
 */
#include "core/fernet.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "core/lazy_crypto.h"

namespace core::fernet {

namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t MAC = 32;
constexpr std::size_t BLOCK = 16;

// The index of a character is its six-bit value; sextet() is the inverse mapping.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a URL-safe Base64 character to 0–63, and returns -1 for anything else, including '=' and
// the standard '+' and '/'.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The deleter lets CipherCtx free the context on every exit, including the throws after init.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Throws rather than return a partial MAC when HMAC fails or writes anything but 32 bytes.
std::array<unsigned char, 32> hmac_sha256(const std::array<unsigned char, 16>& key, const unsigned char* data,
                                          std::size_t size) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &len) || len != out.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the secure random source failed");
}

// Only space, tab, CR and LF count as blanks; any other whitespace stays and then fails Base64
// decoding.
std::string trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string b64url_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]),
               b2 = static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes become four six-bit indexes; e.g. bytes 00 00 01 give indexes 0,0,0,1, that is
    // "AAAB".
    out += ALPHABET[b0 >> 2];
    out += ALPHABET[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += ALPHABET[((b1 & 0x0f) << 2) | (b2 >> 6)];
    out += ALPHABET[b2 & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte yields two characters plus "=="; two leftover bytes yield three characters
  // plus "=".
  if (rest == 1) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    out += ALPHABET[b0 >> 2];
    out += ALPHABET[(b0 & 0x03) << 4];
    out += "==";
  } else if (rest == 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    out += ALPHABET[b0 >> 2];
    out += ALPHABET[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += ALPHABET[(b1 & 0x0f) << 2];
    out += '=';
  }
  return out;
}

bool b64url_decode(std::string_view text, std::string& out) {
  out.clear();
  // Unpadded text is refused because its length is not a multiple of 4.
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      if (c == '=') {
        // Padding only at the very end, and only in the last two places.
        if (!last || j < 2) return false;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad) return false;  // data after padding
      v[j] = sextet(c);
      if (v[j] < 0) return false;
    }
    // Packs four sextets into 24 bits and emits three bytes, one fewer per '='; e.g. "AAAB" gives
    // bytes 0, 0, 1.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

std::string generate_key() {
  // 32 bytes are 10 full groups (40 characters) plus 2 bytes (three characters and '='), so 44
  // characters.
  std::string raw(32, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  return b64url_encode(raw);
}

Fernet::Fernet(std::string_view key) {
  std::string raw;
  // Blanks are trimmed first; any decoding failure or a length other than 32 bytes is a KeyError.
  if (!b64url_decode(trim_blanks(key), raw) || raw.size() != 32)
    throw KeyError("invalid Fernet key: it must be 32 bytes written as URL-safe Base64 (44 characters)");
  // The first 16 bytes sign and the last 16 encrypt.
  std::copy(raw.begin(), raw.begin() + 16, signing_.begin());
  std::copy(raw.begin() + 16, raw.end(), encryption_.begin());
  // Wipes the decoded copy so only the two member arrays hold key material.
  OPENSSL_cleanse(raw.data(), raw.size());
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  std::array<unsigned char, 16> iv{};
  random_bytes(iv.data(), iv.size());
  return encrypt_at(plaintext, static_cast<std::uint64_t>(std::time(nullptr)), iv);
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                               const std::array<unsigned char, 16>& iv) const {
  std::string body;
  // The reservation covers the header, the plaintext, up to one block of padding growth, and the
  // MAC.
  body.reserve(HEADER + plaintext.size() + BLOCK + MAC);
  body += static_cast<char>(VERSION);
  // Big-endian: shifts run from 56 down to 0, so the most significant byte comes first.
  for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((timestamp >> shift) & 0xff);
  body.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_.data(), iv.data()) != 1)
    throw std::runtime_error("AES-128-CBC is not available");
  const std::size_t start = body.size();
  // PKCS7 adds 1 to 16 bytes, so plaintext plus one block always fits; e.g. 16 bytes of plaintext
  // become 32.
  body.resize(start + plaintext.size() + BLOCK);
  auto* dst = reinterpret_cast<unsigned char*>(body.data() + start);
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n1, &n2) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  // Trims to the bytes actually produced, always a whole number of 16-byte blocks.
  body.resize(start + static_cast<std::size_t>(n1 + n2));

  // The MAC covers version, timestamp, IV and ciphertext, everything that precedes it.
  const auto mac = hmac_sha256(signing_, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  body.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return b64url_encode(body);
}

std::string Fernet::decrypt(std::string_view token) const {
  std::string data;
  if (!b64url_decode(token, data)) throw TokenError("invalid Fernet token: not URL-safe Base64");
  // The smallest token is 25 + 16 + 32 = 73 bytes, and the ciphertext between header and MAC must
  // be whole blocks.
  if (data.size() < HEADER + BLOCK + MAC || (data.size() - HEADER - MAC) % BLOCK != 0)
    throw TokenError("invalid Fernet token: wrong length");
  if (static_cast<unsigned char>(data[0]) != VERSION) throw TokenError("invalid Fernet token: unknown version");

  // The MAC is verified before any decryption, so an altered token never reaches the cipher.
  const std::size_t signed_size = data.size() - MAC;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto mac = hmac_sha256(signing_, bytes, signed_size);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), bytes + signed_size, MAC) != 0)
    throw TokenError("invalid Fernet token: signature does not match");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The IV starts at offset 9, after the version byte and the 8-byte timestamp.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_.data(), bytes + 9) != 1)
    throw std::runtime_error("AES-128-CBC is not available");
  const std::size_t cipher_size = signed_size - HEADER;
  // The spare block gives the decrypt calls room beyond the ciphertext size.
  std::string plain(cipher_size + BLOCK, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int n1 = 0, n2 = 0;
  // With a valid MAC, bad padding still reports as TokenError.
  if (EVP_DecryptUpdate(ctx.get(), dst, &n1, bytes + HEADER, static_cast<int>(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n1, &n2) != 1)
    throw TokenError("invalid Fernet token: bad padding");
  // Drops the padding and the spare space; the timestamp is never compared with the clock.
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return plain;
}

}  // namespace core::fernet
