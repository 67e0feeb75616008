/*
 * Declares a table of function pointers for the libsecret and GLib calls the keyring code uses,
 * filled by secret() on first use. One X-macro list gives the struct its members and gives
 * secret() the names to resolve. Outside the definitions file, each plain call such as
 * g_object_unref(x) is redirected through that table, so callers write ordinary libsecret code.
 * The real header stays included for the types and for the declarations that decltype(&::f) needs.
 */
#pragma once
// libsecret (and the GLib calls that go with it) for the desktop keyring:
// loaded on first use (see util/lazy_lib.h). Include this instead of
// <libsecret/secret.h>.
#include <libsecret/secret.h>

#include "util/lazy_lib.h"

#if QUORVEL_LAZY_LIBS
// A name added here gets a member and is resolved by secret(), but call sites reach it only
// through a matching #define below.
#define QUORVEL_SECRET_FUNCTIONS(X)                                                                           \
  X(g_cancellable_cancel) X(g_cancellable_new) X(g_error_free) X(g_hash_table_unref) X(g_list_free_full)     \
  X(g_object_unref) X(secret_attributes_build) X(secret_item_get_locked) X(secret_item_get_secret)            \
  X(secret_service_get_sync) X(secret_service_search_sync) X(secret_service_store_sync) X(secret_value_get)   \
  X(secret_value_new) X(secret_value_unref)

namespace core::lazy {
struct SecretApi {
// decltype(&::f) gives each member the exact pointer type of the declared function, so the
// resolving cast needs no hand-written signature.
#define QUORVEL_MEMBER(f) decltype(&::f) f;
  QUORVEL_SECRET_FUNCTIONS(QUORVEL_MEMBER)
#undef QUORVEL_MEMBER
};
// Throws std::runtime_error when libsecret cannot be loaded.
const SecretApi& secret();
}  // namespace core::lazy

#ifndef QUORVEL_LAZY_DEFINITIONS
// Each macro expands to a member of secret(), so the first call site to run triggers the loading;
// the definitions file defines QUORVEL_LAZY_DEFINITIONS first so these names stay the real
// functions there.
#define g_cancellable_cancel (::core::lazy::secret().g_cancellable_cancel)
#define g_cancellable_new (::core::lazy::secret().g_cancellable_new)
#define g_error_free (::core::lazy::secret().g_error_free)
#define g_hash_table_unref (::core::lazy::secret().g_hash_table_unref)
#define g_list_free_full (::core::lazy::secret().g_list_free_full)
#define g_object_unref (::core::lazy::secret().g_object_unref)
#define secret_attributes_build (::core::lazy::secret().secret_attributes_build)
#define secret_item_get_locked (::core::lazy::secret().secret_item_get_locked)
#define secret_item_get_secret (::core::lazy::secret().secret_item_get_secret)
#define secret_service_get_sync (::core::lazy::secret().secret_service_get_sync)
#define secret_service_search_sync (::core::lazy::secret().secret_service_search_sync)
#define secret_service_store_sync (::core::lazy::secret().secret_service_store_sync)
#define secret_value_get (::core::lazy::secret().secret_value_get)
#define secret_value_new (::core::lazy::secret().secret_value_new)
#define secret_value_unref (::core::lazy::secret().secret_value_unref)
#endif
#endif
