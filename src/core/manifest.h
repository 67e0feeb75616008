#pragma once
// The release host's index of prebuilt artifacts (manifest.json): finding and
// loading it from a URL or a local path, resolving artifact references
// against where it was found, and fetching an artifact while checking its
// SHA-256 digest.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::manifest {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct ManifestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MANIFEST_NAME = "manifest.json";
inline constexpr int SCHEMA = 1;
inline constexpr std::size_t READ_SIZE = 1048576;

// The running program's platform tag: win-amd64, win-x86, linux-x64,
// macos-x64, else <os>-<bits>.
std::string current_platform();

// True for a text starting with "http://" or "https://" (exactly so).
bool is_url(const std::string& text);

struct Manifest {
  std::string base;  // a URL ending in "/", or a local directory
  Json doc;

  // A URL or an absolute path unchanged; otherwise resolved against base (as
  // a relative reference for a URL base, as a normalised path join for a
  // local one).
  std::string resolve(const std::string& ref) const;

  // The artifact entry of a section for a key: the entry's fields plus
  // `resolved`. Throw ManifestError when the section, key or url is missing.
  Json quorvel(const std::optional<std::string>& platform = std::nullopt) const;
  Json python(const std::optional<std::string>& platform = std::nullopt) const;
  Json model(const std::string& name) const;

  // The install profile's object as stored; ManifestError when missing.
  Json profile(const std::string& name) const;
  // Its `models` list (empty when absent).
  std::vector<std::string> profile_models(const std::string& profile_name) const;

  // The resolved wheelhouse location for the platform, absent when none.
  std::optional<std::string> wheelhouse_url(const std::optional<std::string>& platform = std::nullopt) const;
};

// From a URL (a base address or the manifest's own .json URL), a manifest
// file or a directory holding bin/manifest.json or manifest.json. Throws
// ManifestError; network failures arrive as core::http::HttpError.
Manifest load(const std::string& source);

// An empty file named <stem><random><suffix> in dir, created exclusively,
// so no other process (or local user) can have prepared it.
fs::path create_unique_file(const fs::path& dir, const std::string& stem, const std::string& suffix);

// Lower-case hexadecimal SHA-256 of a file's content, read READ_SIZE bytes
// at a time.
std::string sha256_file(const fs::path& path);

// Fetches a URL or copies a local file to dest through a unique ".part"
// sibling, checks the digest when one is given and moves the result over
// dest. A URL without a digest is refused before any request. Whatever
// happens the temporary file is gone afterwards, so a failure leaves dest as
// it was. Returns dest.
fs::path download_verified(const std::string& url_or_path, const fs::path& dest,
                           const std::optional<std::string>& sha256 = std::nullopt);

}  // namespace core::manifest
