#include "core/scrub.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "core/runtime.h"
#include "core/secrets.h"
#include "util/fs.h"
#include "util/log.h"

namespace core::scrub {

namespace detail {
// What tells one version of a file from the next without reading it
// (scrub_posix.cpp / scrub_win.cpp): device, inode, size and change times.
// A missing file has an empty stamp.
std::string file_stamp(const std::filesystem::path& path);
}  // namespace detail

namespace {

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

Values::Values(std::vector<std::string> secrets) {
  for (auto& s : secrets)
    if (code_points(s) >= MIN_CHARS) values_.push_back(std::move(s));
  std::sort(values_.begin(), values_.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  for (const auto& v : values_) first_byte_[static_cast<unsigned char>(v[0])] = true;
}

bool Values::apply(std::string& text) const {
  if (values_.empty() || text.size() < values_.back().size()) return false;
  // Covered ranges [begin, end), gathered per value then merged.
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  const std::string_view t(text);
  for (const auto& v : values_) {
    for (std::size_t at = t.find(v); at != std::string_view::npos; at = t.find(v, at + 1))
      hits.emplace_back(at, at + v.size());
  }
  if (hits.empty()) return false;
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < hits.size()) {
    std::size_t begin = hits[i].first;
    std::size_t end = hits[i].second;
    for (++i; i < hits.size() && hits[i].first <= end; ++i) end = std::max(end, hits[i].second);
    out.append(t.substr(copied, begin - copied));
    out.append(MASK);
    copied = end;
  }
  out.append(t.substr(copied));
  text = std::move(out);
  return true;
}

bool Values::apply(nlohmann::ordered_json& doc) const {
  if (values_.empty()) return false;
  bool changed = false;
  if (doc.is_string()) return apply(doc.get_ref<std::string&>());
  if (doc.is_array()) {
    for (auto& item : doc) changed = apply(item) || changed;
    return changed;
  }
  if (!doc.is_object()) return false;
  bool key_changed = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    if (apply(key)) key_changed = true;
    changed = apply(it.value()) || changed;
  }
  if (key_changed) {
    nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      std::string key = it.key();
      apply(key);
      rebuilt[key] = std::move(it.value());
    }
    doc = std::move(rebuilt);
  }
  return changed || key_changed;
}

std::string Values::applied(std::string_view text) const {
  std::string s(text);
  apply(s);
  return s;
}

namespace {

struct Watch {
  std::mutex mu;  // guards the members below and serialises reloads
  bool active = false;
  struct Paths {
    std::filesystem::path store, connector;
  };
  Paths paths;
  // Says when the files may have changed, so that a quiet store costs no
  // look at the files on every call.
  std::shared_ptr<detail::ChangeWatch> changes;
  // Our own handle on the store: it builds its own cipher, so a reload never
  // waits on a lock the runtime's store may hold while it logs.
  std::optional<SecretStore> store;
  std::string store_stamp;
  std::string connector_stamp;
  std::vector<std::string> store_values;
  std::vector<std::string> connector_values;
  // The store key when it comes from the environment: every child we start
  // inherits it, so a program that prints its environment would show it.
  std::vector<std::string> key_values;
  std::shared_ptr<const Values> values = std::make_shared<const Values>();
  // A change was noticed by settled() and is not looked at yet.
  bool pending = false;

  // The quiet path, taken without the lock: while the change notices stay
  // quiet, the values published here are current. A look that reads notices
  // takes the publication down first and puts one up again once the values
  // are as the files are; see quiet_values().
  struct Published {
    std::shared_ptr<detail::ChangeWatch> changes;
    std::shared_ptr<const Values> values;
  };
  std::shared_ptr<const Published> published;  // what publish() puts up
  std::atomic<std::shared_ptr<const Published>> quick;

  void withdraw() { quick.store(nullptr); }
  void publish() {
    if (!published || published->changes != changes || published->values != values)
      published = std::make_shared<const Published>(Published{changes, values});
    quick.store(published);
  }
};

Watch& watch_state() {
  static Watch* w = new Watch();  // outlives every thread that may still log at exit
  return *w;
}

// Set while this thread reloads: anything the reload logs is scrubbed with the
// values at hand instead of starting another reload.
thread_local bool t_reloading = false;

// Set while a OneLook lives on this thread, and whether its look was taken.
thread_local int t_one_look = 0;
thread_local bool t_looked = false;

// Whether the files may have changed since the last look: the change notices
// are read, unless this thread already did within its OneLook. With w.mu
// held; the publication is down from here until the caller puts it up again.
bool look(Watch& w) {
  w.withdraw();
  if (t_one_look > 0) {
    if (t_looked) return false;
    t_looked = true;
  }
  return w.changes->maybe_changed();
}

// The current values when the notices are quiet, without taking w.mu; null
// when the locked path must decide. Sound because a look takes the
// publication down before it reads any notice and puts it up only with
// values that cover what it read: a notice of a change made before this call
// is either still queued (not quiet) or was read by a look that began before
// the second load below, which then finds nothing or a later publication
// than the first.
std::shared_ptr<const Values> quiet_values(Watch& w) {
  const auto first = w.quick.load();
  if (!first) return nullptr;
  if (t_one_look == 0 || !t_looked) {
    if (!first->changes->quiet()) return nullptr;
    if (t_one_look > 0) t_looked = true;
  }
  if (w.quick.load() != first) return nullptr;
  return first->values;
}

void collect_secret_fields(const Record& record, std::vector<std::string>& out) {
  if (!record.is_object()) return;
  for (const auto& [k, v] : record.items()) {
    if (!is_secret_field(k)) continue;
    if (v.is_string())
      out.push_back(v.get<std::string>());
    else if (v.is_number())
      out.push_back(v.dump());
  }
}

std::vector<std::string> read_store_values(const SecretStore& store) {
  std::vector<std::string> out;
  for (const auto& name : store.list_names()) {
    if (auto record = store.get(name)) collect_secret_fields(*record, out);
  }
  return out;
}

std::vector<std::string> read_connector_values(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string text;
  try {
    text = util::fs::read_file(path);
  } catch (const std::exception&) {
    return out;
  }
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_object()) {
    const auto it = doc.find("token");
    if (it != doc.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

void log_filter(std::string& message) { apply(message); }

}  // namespace

void watch(const Runtime& rt) {
  Watch& w = watch_state();
  {
    std::lock_guard lk(w.mu);
    w.active = true;
    w.paths = Watch::Paths{rt.secrets.path, rt.layout.connector_config()};
    w.withdraw();
    w.changes = std::make_shared<detail::ChangeWatch>(std::vector{w.paths.store, w.paths.connector});
    w.store.emplace(rt.secrets.path, rt.secrets.backend);
    w.store_stamp.clear();
    w.connector_stamp.clear();
    w.store_values.clear();
    w.connector_values.clear();
    w.key_values.clear();
    if (auto key = util::fs::env("MCP_QUORVEL_KEY"); key && !key->empty()) w.key_values.push_back(*key);
    w.values = std::make_shared<const Values>(w.key_values);
  }
  util::log::set_filter(&log_filter);
}

void unwatch() {
  util::log::set_filter(nullptr);
  Watch& w = watch_state();
  std::lock_guard lk(w.mu);
  w.withdraw();
  w.published.reset();
  w.active = false;
  w.paths = {};
  w.changes.reset();
  w.store.reset();
  w.store_values.clear();
  w.connector_values.clear();
  w.key_values.clear();
  w.values = std::make_shared<const Values>();
}

std::shared_ptr<const Values> current() {
  Watch& w = watch_state();
  if (t_reloading) return w.values;  // this thread holds w.mu already
  if (auto values = quiet_values(w)) return values;
  std::lock_guard lk(w.mu);
  if (!w.active) return w.values;
  // Asked under the lock: a change one thread has taken note of must not
  // look like quiet to another before the values are re-read.
  if (!w.pending && !look(w)) {
    w.publish();
    return w.values;
  }
  w.withdraw();
  w.pending = false;
  const std::string store_stamp = detail::file_stamp(w.paths.store);
  const std::string connector_stamp = detail::file_stamp(w.paths.connector);
  if (store_stamp == w.store_stamp && connector_stamp == w.connector_stamp) {
    w.publish();
    return w.values;
  }

  struct Reloading {
    Reloading() { t_reloading = true; }
    ~Reloading() { t_reloading = false; }
  } reloading;
  if (store_stamp != w.store_stamp) {
    if (store_stamp.empty()) {
      w.store_values.clear();
    } else {
      try {
        w.store_values = read_store_values(*w.store);
      } catch (const std::exception& e) {
        // Keep what we had: the secrets read last are still the best guess.
        util::log::debug("scrub", "cannot read the credential store for scrubbing: {}", e.what());
      } catch (...) {
      }
    }
    w.store_stamp = store_stamp;
  }
  if (connector_stamp != w.connector_stamp) {
    w.connector_values = connector_stamp.empty() ? std::vector<std::string>{} : read_connector_values(w.paths.connector);
    w.connector_stamp = connector_stamp;
  }
  std::vector<std::string> all = w.store_values;
  all.insert(all.end(), w.connector_values.begin(), w.connector_values.end());
  all.insert(all.end(), w.key_values.begin(), w.key_values.end());
  w.values = std::make_shared<const Values>(std::move(all));
  w.publish();
  return w.values;
}

bool settled() {
  Watch& w = watch_state();
  if (t_reloading) return false;
  if (quiet_values(w)) return true;
  std::unique_lock lk(w.mu, std::try_to_lock);
  if (!lk.owns_lock()) return false;  // another thread may be re-reading
  if (!w.active) return true;
  if (w.pending) return false;
  if (!look(w)) {
    w.publish();
    return true;
  }
  // Something moved near the files (a directory is watched whole, and other
  // files live there): their stamps tell whether they are among it.
  if (detail::file_stamp(w.paths.store) == w.store_stamp && detail::file_stamp(w.paths.connector) == w.connector_stamp) {
    w.publish();
    return true;
  }
  w.pending = true;  // the next current() re-reads them; the publication stays down
  return false;
}

OneLook::OneLook() {
  if (t_one_look++ == 0) t_looked = false;
}

OneLook::~OneLook() { --t_one_look; }

bool apply(std::string& text) { return current()->apply(text); }
bool apply(nlohmann::ordered_json& doc) { return current()->apply(doc); }
std::string text(std::string_view t) { return current()->applied(t); }

bool rewrite_file(const std::filesystem::path& path, std::string decoded) {
  if (!apply(decoded)) return false;
  try {
    util::fs::write_file_atomic(path, decoded);
  } catch (const std::exception& e) {
    util::log::warning("scrub", "cannot rewrite {}: {}", path.string(), e.what());
    return false;
  }
  return true;
}

}  // namespace core::scrub
