#pragma once
// libcrypto for the credential store's cipher and for digests: loaded on
// first use (see util/lazy_lib.h), since a server that is only asked
// questions never needs it and mapping it costs more than the rest of the
// start. Include this instead of the <openssl/...> headers; the calls read as
// plain libcrypto calls.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "util/lazy_lib.h"

#if QUORVEL_LAZY_LIBS
#define QUORVEL_CRYPTO_FUNCTIONS(X)                                                                          \
  X(EVP_Digest) X(EVP_sha256) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_DigestUpdate)  \
  X(EVP_DigestFinal_ex) X(HMAC) X(RAND_bytes) X(CRYPTO_memcmp) X(OPENSSL_cleanse) X(EVP_aes_128_cbc)         \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate)                    \
  X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex)

namespace core::lazy {
struct CryptoApi {
#define QUORVEL_MEMBER(f) decltype(&::f) f;
  QUORVEL_CRYPTO_FUNCTIONS(QUORVEL_MEMBER)
#undef QUORVEL_MEMBER
};
// Throws std::runtime_error when libcrypto cannot be loaded.
const CryptoApi& crypto();
}  // namespace core::lazy

#ifndef QUORVEL_LAZY_DEFINITIONS
#define EVP_Digest (::core::lazy::crypto().EVP_Digest)
#define EVP_sha256 (::core::lazy::crypto().EVP_sha256)
#define EVP_MD_CTX_new (::core::lazy::crypto().EVP_MD_CTX_new)
#define EVP_MD_CTX_free (::core::lazy::crypto().EVP_MD_CTX_free)
#define EVP_DigestInit_ex (::core::lazy::crypto().EVP_DigestInit_ex)
#define EVP_DigestUpdate (::core::lazy::crypto().EVP_DigestUpdate)
#define EVP_DigestFinal_ex (::core::lazy::crypto().EVP_DigestFinal_ex)
#define HMAC (::core::lazy::crypto().HMAC)
#define RAND_bytes (::core::lazy::crypto().RAND_bytes)
#define CRYPTO_memcmp (::core::lazy::crypto().CRYPTO_memcmp)
#define OPENSSL_cleanse (::core::lazy::crypto().OPENSSL_cleanse)
#define EVP_aes_128_cbc (::core::lazy::crypto().EVP_aes_128_cbc)
#define EVP_CIPHER_CTX_new (::core::lazy::crypto().EVP_CIPHER_CTX_new)
#define EVP_CIPHER_CTX_free (::core::lazy::crypto().EVP_CIPHER_CTX_free)
#define EVP_EncryptInit_ex (::core::lazy::crypto().EVP_EncryptInit_ex)
#define EVP_EncryptUpdate (::core::lazy::crypto().EVP_EncryptUpdate)
#define EVP_EncryptFinal_ex (::core::lazy::crypto().EVP_EncryptFinal_ex)
#define EVP_DecryptInit_ex (::core::lazy::crypto().EVP_DecryptInit_ex)
#define EVP_DecryptUpdate (::core::lazy::crypto().EVP_DecryptUpdate)
#define EVP_DecryptFinal_ex (::core::lazy::crypto().EVP_DecryptFinal_ex)
#endif
#endif
