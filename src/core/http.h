#pragma once
// Fetching a file over HTTP(S) with libcurl: streamed to disk, digested while
// it arrives, and moved into place only when complete (and verified, when a
// digest is expected), so a target is never left half-written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/cancel.h"

namespace core::http {

struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* USER_AGENT = "mcp-quorvel";

struct DownloadOptions {
  // Lower or upper case hexadecimal; absent: not verified.
  std::optional<std::string> expected_sha256;
  long connect_timeout = 30;  // seconds
  // A transfer slower than one byte per second for this long is abandoned,
  // so a stalled host ends in an error rather than a hang.
  long stall_timeout = 60;  // seconds
  const util::Cancel* cancel = nullptr;
};

struct Download {
  std::string sha256;  // lower case hexadecimal digest of what was written
  std::uint64_t bytes = 0;
};

// GETs `url` (http or https only, redirects followed within those schemes,
// certificates verified, User-Agent "mcp-quorvel") into a unique temporary
// sibling of `dest`, then renames it over `dest`. An HTTP error status, a
// network failure, a cancellation or a digest mismatch ("sha256 mismatch for
// <url>: expected <given>, got <computed>") throws HttpError; the temporary
// file is removed whatever happens and `dest` is left as it was.
Download download(const std::string& url, const std::filesystem::path& dest, const DownloadOptions& options = {});

// Lower case hexadecimal SHA-256 of a file's content, read 1 MiB at a time.
// Throws HttpError when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// The URL as it may be shown: any user name and password removed.
std::string shown_url(const std::string& url);

// True for 64 hexadecimal digits.
bool is_sha256_hex(const std::string& text);

}  // namespace core::http
