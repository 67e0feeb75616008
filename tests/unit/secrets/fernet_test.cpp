// Fernet tokens: the published vector, interoperation with an independent
// implementation (Debian's python3-cryptography), and every way a token or a
// key can be wrong.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/fernet.h"
#include "harness.h"

namespace {

using core::fernet::Fernet;
using core::fernet::KeyError;
using core::fernet::TokenError;
using testing_support::run_program;

// Key of the reproduced vector; with the timestamp and IV in the first test, it fixes the exact
// token expected there.
constexpr const char* SPEC_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// Lowercase hex, high nibble first, so byte 0xAB becomes "ab". This matches what the script prints
// with bytes.hex() and lets arbitrary bytes travel as a command-line argument.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decrypts or encrypts with the independent implementation.
testing_support::ProcResult python_fernet(const std::string& mode, const std::string& key, const std::string& arg) {
  // Arguments arrive as mode, key and arg. Plaintext crosses the process boundary only as hex in
  // both directions, so zero bytes and invalid UTF-8 survive argv and stdout.
  static const std::string script =
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "mode, key, arg = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "f = Fernet(key.encode())\n"
      "if mode == 'decrypt':\n"
      "    sys.stdout.write(f.decrypt(arg.encode()).hex())\n"
      "else:\n"
      "    sys.stdout.write(f.encrypt(bytes.fromhex(arg)).decode())\n";
  return run_program({secrets_test::python(), "-c", script, mode, key, arg});
}

// Every byte value from 0 to 255, then a Cyrillic word whose six letters take two UTF-8 bytes
// each. That gives 268 bytes in all, the largest length in the round-trip test.
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + "Пароль";
}

// A token with a valid signature over whatever body we build, so that the
// checks after the signature are reached.
std::string signed_token(const std::string& key, std::string body) {
  // Only the first 16 bytes of the decoded key sign, while unpadded_block encrypts with the other
  // 16. The 32-byte HMAC-SHA256 is appended to the body before encoding.
  std::string raw;
  EXPECT_TRUE(core::fernet::b64url_decode(key, raw));
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw.data(), 16, reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  body.append(reinterpret_cast<const char*>(mac), len);
  return core::fernet::b64url_encode(body);
}

// A version byte, an 8-byte zero timestamp and the IV 0..15, 25 bytes in all. The IV equals the
// one unpadded_block uses, so that block decrypts under this header.
std::string header(unsigned char version = 0x80) {
  std::string h(1, static_cast<char>(version));
  h += std::string(8, '\0');
  for (int i = 0; i < 16; ++i) h += static_cast<char>(i);
  return h;
}

// One AES block, encrypted without padding: its plaintext ends in 0x00, which
// is no valid PKCS7 padding.
std::string unpadded_block(const std::string& key) {
  std::string raw;
  EXPECT_TRUE(core::fernet::b64url_decode(key, raw));
  unsigned char plain[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 0};
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  unsigned char out[32];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(raw.data()) + 16, iv);
  // Without padding, 16 input bytes give exactly 16 output bytes and the last plaintext byte stays
  // 0, which a PKCS7 check rejects.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, plain, 16);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

TEST(Fernet, PublishedVectorIsReproducedAndRead) {
  const Fernet f(SPEC_KEY);
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  // A fixed time and IV make encryption deterministic, so the token can be compared character for
  // character.
  const std::string token = f.encrypt_at("hello", 499162800, iv);
  EXPECT_EQ(token,
            "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==");
  EXPECT_EQ(f.decrypt(token), "hello");
}

TEST(Fernet, RoundTripsEveryLengthAroundTheBlockSize) {
  const Fernet f(core::fernet::generate_key());
  const std::string source = all_bytes();
  // Covers the empty string, lengths on both sides of each 16-byte block boundary, and 268 for the
  // whole of all_bytes.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 268u}) {
    const std::string plain = source.substr(0, n);
    const std::string token = f.encrypt(plain);
    EXPECT_EQ(f.decrypt(token), plain) << n;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
  }
  // Fresh IVs: the same plaintext never gives the same token twice.
  EXPECT_NE(f.encrypt("same"), f.encrypt("same"));
}

TEST(Fernet, InteroperatesWithAnIndependentImplementation) {
  const std::string key = core::fernet::generate_key();
  const Fernet f(key);
  const std::string plain = all_bytes();

  // Their side prints the plaintext as hex, so it is compared with hex(plain).
  const auto theirs_reads_ours = python_fernet("decrypt", key, f.encrypt(plain));
  ASSERT_EQ(theirs_reads_ours.status, 0) << theirs_reads_ours.err;
  EXPECT_EQ(theirs_reads_ours.out, hex(plain));

  // The other direction: their token, our decryption.
  const auto theirs = python_fernet("encrypt", key, hex(plain));
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(f.decrypt(theirs.out), plain);

  // And a token of ours made with another key is refused there too.
  const auto refused = python_fernet("decrypt", key, Fernet(core::fernet::generate_key()).encrypt("x"));
  // The script fails on the mismatched key, which gives a nonzero status.
  EXPECT_NE(refused.status, 0);
}

TEST(Fernet, EveryDamagedTokenIsRefusedAsATokenError) {
  const std::string key = core::fernet::generate_key();
  const Fernet f(key);
  const std::string token = f.encrypt("the secret document, a little longer than one block");
  std::string raw;
  ASSERT_TRUE(core::fernet::b64url_decode(token, raw));

  std::vector<std::pair<std::string, std::string>> cases;
  // One flipped bit anywhere: version, timestamp, IV, ciphertext or MAC.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string damaged = raw;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    // Re-encoding keeps the Base64 valid, so the damage reaches the checks behind the decoder
    // rather than the decoder itself.
    cases.emplace_back("flip byte " + std::to_string(i), core::fernet::b64url_encode(damaged));
  }
  // Cut short at every length.
  for (std::size_t n = 0; n < token.size(); ++n) cases.emplace_back("cut at " + std::to_string(n), token.substr(0, n));
  // Not URL-safe Base64.
  cases.emplace_back("standard alphabet", std::string(token).replace(4, 1, "+"));
  cases.emplace_back("slash", std::string(token).replace(4, 1, "/"));
  cases.emplace_back("blank inside", std::string(token).replace(4, 1, " "));
  cases.emplace_back("line feed after", token + "\n");
  // Drops the '=' padding and everything after it.
  cases.emplace_back("padding removed", token.substr(0, token.find('=')));
  cases.emplace_back("padding in the middle", std::string(token).replace(8, 1, "="));
  cases.emplace_back("garbage", "not a token at all");
  // Signed correctly, but wrong inside.
  cases.emplace_back("unknown version", signed_token(key, header(0x81) + unpadded_block(key)));
  cases.emplace_back("bad padding", signed_token(key, header() + unpadded_block(key)));
  // The body is only the 25-byte header.
  cases.emplace_back("no ciphertext", signed_token(key, header()));
  // 15 bytes is not a whole AES block.
  cases.emplace_back("partial block", signed_token(key, header() + unpadded_block(key).substr(0, 15)));

  for (const auto& [what, bad] : cases) {
    // Each case names itself in the failure message.
    EXPECT_THROW(f.decrypt(bad), TokenError) << what;
  }
  // Under another key the MAC check fails.
  EXPECT_THROW(Fernet(core::fernet::generate_key()).decrypt(token), TokenError) << "wrong key";
  // The intact token still decrypts, so the refusals above come from the damage alone.
  EXPECT_EQ(f.decrypt(token), "the secret document, a little longer than one block");
}

TEST(Fernet, KeysMustBe32BytesOfUrlSafeBase64) {
  const std::string good = core::fernet::generate_key();
  // 32 bytes take 44 Base64 characters: ten full groups of three bytes plus two leftover bytes,
  // which end in one '='.
  EXPECT_EQ(good.size(), 44u);
  EXPECT_NE(good, core::fernet::generate_key());
  EXPECT_NO_THROW(Fernet{good + "\n"});  // as pasted from a terminal

  std::string raw;
  ASSERT_TRUE(core::fernet::b64url_decode(good, raw));
  // The 31- and 33-byte keys decode cleanly but have the wrong length; the 43-character one is a
  // valid key without its '='.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"short text", "short"},
      {"31 bytes", core::fernet::b64url_encode(raw.substr(0, 31))},
      {"33 bytes", core::fernet::b64url_encode(raw + "x")},
      {"padding dropped", good.substr(0, 43)},
      {"character outside the alphabet", std::string(good).replace(0, 1, "*")},
      {"standard Base64", "+/" + good.substr(2)},
  };
  for (const auto& [what, key] : bad) {
    EXPECT_THROW(Fernet{key}, KeyError) << what;
  }
}

}  // namespace
