// The tables behind lazy_crypto.h, lazy_curl.h, lazy_archive.h and lazy_secret.h.
#define QUORVEL_LAZY_DEFINITIONS
#include "core/lazy_archive.h"
#include "core/lazy_crypto.h"
#include "core/lazy_curl.h"
#include "core/lazy_secret.h"

#if QUORVEL_LAZY_LIBS
#include "util/lazy_lib.h"

namespace core::lazy {

// Expands once per listed function: the symbol is looked up under the function's own name and cast
// to that member's pointer type.
#define QUORVEL_RESOLVE(f) api.f = reinterpret_cast<decltype(api.f)>(lib.symbol(#f));

const CryptoApi& crypto() {
  // A function-local static, so the table is built once, on the first call, and every later call
  // returns the same table.
  static const CryptoApi table = [] {
    // The names are tried in order, the versioned soname first; the lib object is static so it
    // outlives the table that points into it.
    static util::LazyLib lib({"libcrypto.so.3", "libcrypto.so"});
    CryptoApi api{};
    QUORVEL_CRYPTO_FUNCTIONS(QUORVEL_RESOLVE)
    return api;
  }();
  return table;
}

const CurlApi& curl() {
  static const CurlApi table = [] {
    // Same pattern as crypto(): every function in the curl list is resolved together on the first
    // call.
    static util::LazyLib lib({"libcurl.so.4", "libcurl.so"});
    CurlApi api{};
    QUORVEL_CURL_FUNCTIONS(QUORVEL_RESOLVE)
    return api;
  }();
  return table;
}

const ArchiveApi& archive() {
  static const ArchiveApi table = [] {
    static util::LazyLib lib({"libarchive.so.13", "libarchive.so"});
    ArchiveApi api{};
    QUORVEL_ARCHIVE_FUNCTIONS(QUORVEL_RESOLVE)
    return api;
  }();
  return table;
}

const SecretApi& secret() {
  static const SecretApi table = [] {
    // The GLib functions come with it: lookups search its dependencies too.
    static util::LazyLib lib({"libsecret-1.so.0", "libsecret-1.so"});
    SecretApi api{};
    QUORVEL_SECRET_FUNCTIONS(QUORVEL_RESOLVE)
    return api;
  }();
  return table;
}

#undef QUORVEL_RESOLVE

}  // namespace core::lazy
#endif
