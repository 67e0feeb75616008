/*
 * Finds, reads and queries the release manifest, and fetches the artifacts it names. load() turns
 * a URL, file or directory into the manifest text plus a base location, and parse() accepts it
 * only when its schema number matches SCHEMA. Manifest lookups copy an entry and add a `resolved`
 * field, produced by Manifest::resolve against that base, using curl's URL parser for URL bases
 * and a path join for local ones. download_verified() writes into a uniquely named temporary
 * sibling of the destination, checks the SHA-256 and renames it into place; the TempFile guard
 * removes the temporary on any exit that skips that rename.
 */
#include "core/manifest.h"

#include "core/lazy_curl.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "core/http.h"
#include "util/fs.h"
#include "util/text.h"

namespace core::manifest {

namespace {

// The operating system this program was built for, as the platform tag
// names it. The tag is a fact of the build, so it is fixed at compile time.
#if defined(_WIN32)
constexpr const char* BUILD_OS = "win";
#elif defined(__linux__)
constexpr const char* BUILD_OS = "linux";
#elif defined(__APPLE__)
constexpr const char* BUILD_OS = "darwin";
#elif defined(__FreeBSD__)
constexpr const char* BUILD_OS = "freebsd";
#elif defined(__OpenBSD__)
constexpr const char* BUILD_OS = "openbsd";
#elif defined(__NetBSD__)
constexpr const char* BUILD_OS = "netbsd";
#else
// An unrecognised system yields tags such as "unknown-64" from current_platform().
constexpr const char* BUILD_OS = "unknown";
#endif

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Removes a temporary file on every way out unless released.
struct TempFile {
  fs::path path;
  // An empty path means released: nothing is removed. Removal errors are swallowed through the
  // error_code, so the destructor does not throw.
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Standard relative-reference resolution of ref against base (both URLs).
std::string resolve_url(const std::string& base, const std::string& ref) {
  // The unique_ptr frees the curl handle on every exit, including the throws below.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) throw ManifestError("cannot resolve " + quoted(ref) + " against " + http::shown_url(base));
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    throw ManifestError("not a valid URL: " + http::shown_url(base));
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
    throw ManifestError("cannot resolve " + quoted(ref) + " against " + http::shown_url(base));
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
    throw ManifestError("cannot resolve " + quoted(ref) + " against " + http::shown_url(base));
  // curl allocates the result; it is copied into the string before curl_free releases it.
  std::string result(out);
  curl_free(out);
  return result;
}

std::string fetch_text(const std::string& url) {
  // The download goes to a fresh temporary file that TempFile deletes once the text is read or an
  // exception leaves.
  TempFile tmp{create_unique_file(fs::temp_directory_path(), "mcp-quorvel-manifest-", ".json")};
  http::download(url, tmp.path);
  return util::fs::read_file(tmp.path);
}

// Used only in the error message: a string schema shows quoted, any other JSON value as its dump,
// a missing one as "(absent)".
std::string schema_shown(const Json& doc) {
  if (!doc.is_object() || !doc.contains("schema")) return "(absent)";
  const Json& s = doc["schema"];
  if (s.is_string()) return quoted(s.get<std::string>());
  return s.dump();
}

bool schema_supported(const Json& doc) {
  if (!doc.is_object() || !doc.contains("schema")) return false;
  const Json& s = doc["schema"];
  // Only a JSON number equal to SCHEMA passes, so 1 and 1.0 are accepted while the string "1" is
  // rejected.
  return s.is_number() && s.get<double>() == SCHEMA;
}

Manifest parse(const std::string& text, std::string base) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {  // parse errors, and numbers beyond a double
    throw ManifestError(std::string("manifest is not valid JSON: ") + e.what());
  }
  if (!schema_supported(doc))
    throw ManifestError("unsupported manifest schema " + schema_shown(doc) + " (want " + std::to_string(SCHEMA) + ")");
  return Manifest{std::move(base), std::move(doc)};
}

std::string dir_text(const fs::path& file) {
  // Absolute, normalised and with native separators, so resolve() can join relative references
  // onto it; e.g. "bin/manifest.json" under /opt/r gives "/opt/r/bin".
  return fs::absolute(file).lexically_normal().parent_path().make_preferred().string();
}

}  // namespace

// Example on 64-bit FreeBSD: BUILD_OS "freebsd" and 8-byte pointers give "freebsd-64".
std::string current_platform() {
  const int bits = sizeof(void*) == 8 ? 64 : 32;
  const std::string os = BUILD_OS;
  if (os == "win") return bits == 64 ? "win-amd64" : "win-x86";
  if (os == "linux") return "linux-x64";
  if (os == "darwin") return "macos-x64";
  return os + "-" + std::to_string(bits);
}

bool is_url(const std::string& text) {
  return util::starts_with(text, "http://") || util::starts_with(text, "https://");
}

std::string Manifest::resolve(const std::string& ref) const {
  if (is_url(ref) || fs::path(ref).is_absolute()) return ref;
  if (is_url(base)) return resolve_url(base, ref);
  // Local base: e.g. base "/opt/r/bin" with ref "../models/a.bin" normalises to
  // "/opt/r/models/a.bin".
  return (fs::path(base) / fs::path(ref)).lexically_normal().make_preferred().string();
}

namespace {

// The entry is copied, so adding `resolved` never alters the loaded document; the section must be
// an object and the url a string.
Json artifact(const Manifest& m, const std::string& section, const std::string& key) {
  const Json& doc = m.doc;
  if (!doc.contains(section) || !doc[section].is_object() || !doc[section].contains(key))
    throw ManifestError("manifest has no " + section + "/" + quoted(key));
  const Json& entry = doc[section][key];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string())
    throw ManifestError("manifest " + section + "/" + key + " has no url");
  Json out = entry;
  out["resolved"] = m.resolve(entry["url"].get<std::string>());
  return out;
}

}  // namespace

Json Manifest::quorvel(const std::optional<std::string>& platform) const {
  return artifact(*this, "quorvel", platform.value_or(current_platform()));
}

Json Manifest::python(const std::optional<std::string>& platform) const {
  return artifact(*this, "python", platform.value_or(current_platform()));
}

Json Manifest::model(const std::string& name) const { return artifact(*this, "models", name); }

Json Manifest::profile(const std::string& name) const {
  if (!doc.contains("profiles") || !doc["profiles"].is_object() || !doc["profiles"].contains(name))
    throw ManifestError("manifest has no profile " + quoted(name));
  return doc["profiles"][name];
}

std::vector<std::string> Manifest::profile_models(const std::string& profile_name) const {
  const Json p = profile(profile_name);
  std::vector<std::string> out;
  // A missing or non-array `models` gives an empty list, and entries that are not strings are
  // skipped.
  if (p.is_object() && p.contains("models") && p["models"].is_array())
    for (const auto& m : p["models"])
      if (m.is_string()) out.push_back(m.get<std::string>());
  return out;
}

std::optional<std::string> Manifest::wheelhouse_url(const std::optional<std::string>& platform) const {
  const std::string key = platform.value_or(current_platform());
  if (!doc.contains("wheelhouse") || !doc["wheelhouse"].is_object()) return std::nullopt;
  const Json& section = doc["wheelhouse"];
  // An empty string counts as no wheelhouse, the same as a missing key.
  if (!section.contains(key) || !section[key].is_string() || section[key].get<std::string>().empty())
    return std::nullopt;
  return resolve(section[key].get<std::string>());
}

Manifest load(const std::string& source) {
  if (is_url(source)) {
    std::string manifest_url, base;
    if (util::ends_with(source, ".json")) {
      manifest_url = source;
      base = source.substr(0, source.rfind('/') + 1);
    } else {
      const std::string address = util::ends_with(source, "/") ? source : source + "/";
      manifest_url = resolve_url(address, std::string("bin/") + MANIFEST_NAME);
      base = resolve_url(address, "bin/");
    }
    return parse(fetch_text(manifest_url), base);
  }
  const fs::path p(source);
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return parse(util::fs::read_file(p), dir_text(p));
  // In a directory, bin/manifest.json is preferred over manifest.json at the top.
  if (fs::is_directory(p, ec))
    for (const fs::path& candidate : {p / "bin" / MANIFEST_NAME, p / MANIFEST_NAME})
      if (fs::is_regular_file(candidate, ec)) return parse(util::fs::read_file(candidate), dir_text(candidate));
  throw ManifestError("no manifest found at " + source);
}

fs::path create_unique_file(const fs::path& dir, const std::string& stem, const std::string& suffix) {
  std::random_device rd;
  // Up to 100 names are tried; only a name collision (EEXIST) leads to another attempt, and any
  // other failure stops at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char id[16];
    // Eight hex digits from one random 32-bit draw, e.g. stem "x-", id "0a1b2c3d", suffix ".json"
    // gives "x-0a1b2c3d.json".
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(rd()));
    const fs::path p = dir / (stem + id + suffix);
    // The "x" in the mode makes fopen fail when the file already exists, so the name is claimed
    // exclusively.
    if (std::FILE* f = std::fopen(p.string().c_str(), "wbx")) {
      std::fclose(f);
      return p;
    }
    if (errno != EEXIST) break;
  }
  throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + dir.string());
}

std::string sha256_file(const fs::path& path) { return http::sha256_file(path); }

fs::path download_verified(const std::string& url_or_path, const fs::path& dest, const std::optional<std::string>& sha256) {
  const bool remote = is_url(url_or_path);
  const bool verify = sha256 && !sha256->empty();
  const std::string shown = remote ? http::shown_url(url_or_path) : url_or_path;
  // Checked before any directory or file is created, so a refusal touches nothing on disk.
  if (remote && !verify)
    throw ManifestError("refusing to download " + shown + " without an expected sha256 digest");

  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  fs::create_directories(dir);
  // The temporary file sits in dest's own directory as a hidden ".<name>.<id>.part", so the final
  // rename stays within one directory.
  TempFile tmp{create_unique_file(dir, "." + dest.filename().string() + ".", ".part")};

  std::string got;
  if (remote) {
    // The digest is taken while the bytes arrive, so the artifact is read once.
    got = http::download(url_or_path, tmp.path).sha256;
  } else {
    fs::copy_file(fs::path(url_or_path), tmp.path, fs::copy_options::overwrite_existing);
    // A local copy is hashed only when a digest was given; otherwise got stays empty and no
    // comparison runs.
    if (verify) got = sha256_file(tmp.path);
  }
  // The expected digest is lower-cased before it is compared, so an upper-case hex digest from the
  // manifest still matches.
  if (verify && util::ascii_lower(*sha256) != got)
    throw ManifestError("sha256 mismatch for " + shown + ": expected " + *sha256 + ", got " + got);

  fs::rename(tmp.path, dest);
  // Clearing the path releases the guard, so the destructor does not try to remove the name that
  // was just renamed away.
  tmp.path.clear();
  return dest;
}

}  // namespace core::manifest
