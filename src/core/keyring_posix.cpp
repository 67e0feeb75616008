// The Secret Service through libsecret.
//
// Two of the ways a session can misbehave make libsecret wait far too long: a
// frozen daemon (its own timeout is 50 s) and a bus that accepts the
// connection but never answers (no timeout at all). Every call therefore runs
// under a GCancellable that a watchdog thread cancels at the deadline.
//
// A locked collection answers a plain lookup exactly as if the entry did not
// exist. Creating a key then would leave two keys and a store nobody can read
// once the collection is unlocked again, so the search asks for locked items
// as well and reports them as unusable instead of absent.
#include "core/lazy_secret.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/keyring.h"
#include "util/log.h"

namespace core::keyring {

namespace {

const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    // Match items by the two attributes alone, whatever tool wrote them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels its GCancellable when the deadline passes before it is destroyed.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds deadline) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, deadline, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Owns a GError and turns it into text.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(secret_attributes_build(generic_schema(), "service", service.c_str(), "username", user.c_str(),
                                      nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The session's Secret Service with an open transfer session, or null.
SecretService* connect(GCancellable* cancellable, std::string& reason) {
  ErrorSlot err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, err.out());
  if (!service) reason = err.text();
  return service;
}

}  // namespace

Lookup lookup(const std::string& service_name, const std::string& user, std::chrono::milliseconds deadline) {
  Lookup out;
  Watchdog watchdog(deadline);
  SecretService* service = connect(watchdog.get(), out.reason);
  if (!service) {
    util::log::debug("keyring", "no usable Secret Service: {}", out.reason);
    return out;
  }
  Attributes attrs(service_name, user);
  ErrorSlot err;
  GList* items = secret_service_search_sync(
      service, generic_schema(), attrs.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), watchdog.get(), err.out());
  if (err.error) {
    out.reason = err.text();
    util::log::debug("keyring", "Secret Service search failed: {}", out.reason);
    g_object_unref(service);
    return out;
  }
  bool locked = false;
  bool found = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // The first unlocked entry with content wins; an empty one only counts
    // when nothing better is there.
    if (!found || (out.value.empty() && size > 0)) {
      out.value.assign(bytes ? bytes : "", bytes ? size : 0);
      found = true;
    }
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);

  if (found && (!out.value.empty() || !locked)) {
    out.state = Lookup::State::Found;
  } else if (locked) {
    out.state = Lookup::State::Unusable;
    out.value.clear();
    out.reason = "the entry is in a locked collection";
  } else {
    out.state = Lookup::State::Absent;
  }
  return out;
}

std::string store(const std::string& service_name, const std::string& user, const std::string& value,
                  std::chrono::milliseconds deadline) {
  Watchdog watchdog(deadline);
  std::string reason;
  SecretService* service = connect(watchdog.get(), reason);
  if (!service) return reason;
  Attributes attrs(service_name, user);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = service_name + " " + user;
  ErrorSlot err;
  // Stored into the default collection; a locked one fails here rather than
  // prompting, since no unlock is requested.
  const gboolean ok = secret_service_store_sync(service, generic_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, watchdog.get(), err.out());
  secret_value_unref(secret);
  g_object_unref(service);
  if (!ok) return err.text();
  return "";
}

}  // namespace core::keyring
