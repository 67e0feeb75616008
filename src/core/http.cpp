/*
 * Downloads a URL with libcurl into a freshly created temporary file beside the destination,
 * hashing each chunk with SHA-256 as it is written. It then compares the digest with any expected
 * value and renames the file over the destination. The curl write callback fills a Sink shared
 * with download(), and the progress callback polls the caller's cancel flag. A Cleanup guard
 * closes and deletes the temporary on every exit except the successful rename. sha256_file,
 * shown_url and is_sha256_hex reuse the same hex and digest code.
 */
#include "core/http.h"

#include "core/lazy_crypto.h"
#include "core/lazy_curl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "util/text.h"

namespace core::http {

namespace fs = std::filesystem;

namespace {

// curl_global_init must precede other curl use and is not thread-safe, so call_once runs it once,
// whichever thread downloads first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Two lower-case digits per byte, high nibble first; e.g. 0xa5 gives "a5".
std::string hex(const unsigned char* data, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// A new file next to `dest` that no one else can have opened: the name is
// random and the file is created exclusively.
std::pair<fs::path, std::FILE*> open_temporary(const fs::path& dest) {
  // Each attempt draws a new eight-hex-digit suffix. Only EEXIST retries, up to 100 times; any
  // other fopen error stops the loop at once.
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    fs::path tmp = dest;
    tmp += ".part-";
    tmp += suffix;
    // The "x" mode makes fopen fail when the name exists, so an existing file is never truncated
    // or shared.
    if (std::FILE* f = std::fopen(tmp.string().c_str(), "wbx")) return {tmp, f};
    if (errno != EEXIST) break;
  }
  // errno here comes from the last failed fopen.
  throw HttpError("cannot create a temporary file next to " + dest.string() + ": " + std::strerror(errno));
}

struct DigestFree {
  void operator()(EVP_MD_CTX* d) const { EVP_MD_CTX_free(d); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// The state that download() and on_data share through CURLOPT_WRITEDATA: the open temporary, the
// running digest, the byte count, and whether a write failed.
struct Sink {
  std::FILE* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t bytes = 0;
  bool write_failed = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Returning anything but n makes curl abort with a write error; write_failed lets download()
  // report the file error instead.
  if (std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_failed = true;
    return 0;
  }
  EVP_DigestUpdate(sink->digest, data, n);
  sink->bytes += n;
  return n;
}

// A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; a null cancel never aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const util::Cancel*>(user);
  return cancel && cancel->cancelled() ? 1 : 0;
}

}  // namespace

std::string shown_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto host_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", host_start);
  const auto at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

std::string sha256_file(const fs::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.string().c_str(), "rb"), std::fclose);
  if (!f) throw HttpError("cannot read " + path.string() + ": " + std::strerror(errno));
  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw HttpError("cannot compute a digest of " + path.string());
  // A 1 MiB heap buffer; a short read ends the loop, and ferror tells a read error from end of
  // file.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(digest.get(), buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) throw HttpError("cannot read " + path.string() + ": " + std::strerror(errno));
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  return hex(md, md_len);
}

// Checks only the length and the hex digits, so upper case passes; download() lower-cases the
// expected digest before comparing.
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

Download download(const std::string& url, const fs::path& dest, const DownloadOptions& options) {
  global_init();
  const std::string shown = shown_url(url);
  auto [tmp, file] = open_temporary(dest);
  // Removes the temporary file on every way out, the successful rename aside.
  struct Cleanup {
    fs::path path;
    std::FILE* file;
    ~Cleanup() {
      if (file) std::fclose(file);
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } cleanup{tmp, file};

  Digest digest(EVP_MD_CTX_new());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  // A setup failure throws here, and Cleanup then removes the empty temporary.
  if (!digest || !curl || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw HttpError("cannot start the download of " + shown);

  Sink sink{file, digest.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first request and any redirect are limited to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // HTTP statuses of 400 and above become CURLE_HTTP_RETURNED_ERROR, so an error page is never
  // kept as the file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
  // With a limit of 1, a transfer averaging under one byte per second for stall_timeout seconds is
  // aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout);
  // Keeps curl from using signals for its timeouts, which matters when several threads download.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Progress must be on for the XFERINFO callback to run at all; a null cancel is passed
  // unchanged.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.cancel);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Cancellation is checked first and write_failed next, since a refused write otherwise shows
    // only as curl's write error.
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError("download of " + shown + " cancelled");
    if (sink.write_failed) throw HttpError("cannot write " + tmp.string() + ": " + std::strerror(errno));
    // errbuf holds curl's detailed message when it is set; otherwise the generic text of the code
    // is used.
    const std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    throw HttpError("download of " + shown + " failed: " + why);
  }
  // Closing before the rename writes out buffered data and surfaces fclose errors. Clearing file
  // keeps Cleanup from closing it a second time.
  if (std::fclose(file) != 0) {
    cleanup.file = nullptr;
    throw HttpError("cannot write " + tmp.string() + ": " + std::strerror(errno));
  }
  cleanup.file = nullptr;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  Download result{hex(md, md_len), sink.bytes};
  // Only the expected value needs lower-casing, since hex() always yields lower case.
  if (options.expected_sha256 && util::ascii_lower(*options.expected_sha256) != result.sha256)
    throw HttpError("sha256 mismatch for " + shown + ": expected " + *options.expected_sha256 + ", got " +
                    result.sha256);

  std::error_code ec;
  // On failure dest is left as it was, and Cleanup removes the temporary.
  fs::rename(tmp, dest, ec);
  if (ec) throw HttpError("cannot move the download into " + dest.string() + ": " + ec.message());
  // Clearing the path disarms Cleanup so the renamed file stays.
  cleanup.path.clear();
  return result;
}

}  // namespace core::http
