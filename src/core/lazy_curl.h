#pragma once
// libcurl for the files that download: loaded on first use (see
// util/lazy_lib.h). Include this instead of <curl/curl.h>; the calls read as
// plain libcurl calls.
#include <curl/curl.h>

#include "util/lazy_lib.h"

#if QUORVEL_LAZY_LIBS
#define QUORVEL_CURL_FUNCTIONS(X)                                                                             \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_cleanup)       \
  X(curl_easy_strerror) X(curl_easy_getinfo) X(curl_slist_append) X(curl_slist_free_all) X(curl_url)         \
  X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_free)

namespace core::lazy {
struct CurlApi {
#define QUORVEL_MEMBER(f) decltype(&::f) f;
  QUORVEL_CURL_FUNCTIONS(QUORVEL_MEMBER)
#undef QUORVEL_MEMBER
};
// Throws std::runtime_error when libcurl cannot be loaded.
const CurlApi& curl();
}  // namespace core::lazy

#ifndef QUORVEL_LAZY_DEFINITIONS
#undef curl_easy_setopt  // the type-checking wrappers of the header call the real names
#undef curl_easy_getinfo
#define curl_global_init (::core::lazy::curl().curl_global_init)
#define curl_easy_init (::core::lazy::curl().curl_easy_init)
#define curl_easy_setopt (::core::lazy::curl().curl_easy_setopt)
#define curl_easy_perform (::core::lazy::curl().curl_easy_perform)
#define curl_easy_cleanup (::core::lazy::curl().curl_easy_cleanup)
#define curl_easy_strerror (::core::lazy::curl().curl_easy_strerror)
#define curl_easy_getinfo (::core::lazy::curl().curl_easy_getinfo)
#define curl_slist_append (::core::lazy::curl().curl_slist_append)
#define curl_slist_free_all (::core::lazy::curl().curl_slist_free_all)
#define curl_url (::core::lazy::curl().curl_url)
#define curl_url_set (::core::lazy::curl().curl_url_set)
#define curl_url_get (::core::lazy::curl().curl_url_get)
#define curl_url_cleanup (::core::lazy::curl().curl_url_cleanup)
#define curl_free (::core::lazy::curl().curl_free)
#endif
#endif
