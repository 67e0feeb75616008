/*
 * Finds or stages the interpreter used to build server virtual environments. resolve_build_python
 * tries the configured python_path, then an interpreter staged under the runtime directory, then
 * python and python3 on the search path, passing over any candidate that is this executable.
 * provision_runtime fills the runtime directory from a URL, which must come with a SHA-256 digest,
 * or from a local archive or directory. It then confirms that find_runtime_python can find an
 * interpreter there; that search walks the tree in name order and takes the shallowest match.
 */
#include "core/pyenv.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "core/archive.h"
#include "core/http.h"
#include "core/platform.h"
#include "core/provisioning.h"
#include "util/fs.h"
#include "util/text.h"

namespace core::pyenv {

namespace fs = std::filesystem;
using util::Doc;

namespace {

// Returns false when this executable's path is unknown or the two paths cannot be compared.
bool is_self(const fs::path& candidate) {
  const fs::path self = self_executable();
  if (self.empty()) return false;
  std::error_code ec;
  return fs::equivalent(candidate, self, ec);
}

// In preference order; walk's found[i] collects the matches for names[i].
std::vector<std::string> interpreter_names() {
  if (util::fs::is_windows()) return {"python.exe"};
  return {"python3", "python"};
}

// Walks below dir in name order (so the answer does not depend on the order
// the file system lists entries in), not descending through directory links.
void walk(const fs::path& dir, std::size_t depth, const std::vector<std::string>& names,
          std::vector<std::vector<std::pair<std::size_t, fs::path>>>& found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const auto own = e.symlink_status(ec);
    if (ec) continue;
    // symlink_status does not follow links, so a link to a directory is never descended into.
    if (fs::is_directory(own)) {
      walk(e.path(), depth + 1, names, found);
      continue;
    }
    const std::string name = e.path().filename().string();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (name == names[i] && fs::is_regular_file(e.status(ec)) && !ec) found[i].emplace_back(depth, e.path());
  }
}

bool is_url(const std::string& source) {
  return util::starts_with(source, "http://") || util::starts_with(source, "https://");
}

// An empty file with a unique name in the temporary directory, for the
// download to land in.
fs::path temporary_download(const std::string& suffix) {
  // Up to 100 random names are tried. The x in the mode makes fopen fail when the file already
  // exists, so a name already taken is skipped rather than reused. After 100 failures, the errno
  // of the last attempt is reported.
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char id[32];
    std::snprintf(id, sizeof id, "mcp-quorvel-runtime-%08x", static_cast<unsigned>(rd()));
    const fs::path p = dir / (std::string(id) + suffix);
    if (std::FILE* f = std::fopen(p.string().c_str(), "wbx")) {
      std::fclose(f);
      return p;
    }
  }
  throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + dir.string());
}

// The source given as a directory must not hold the runtime directory nor lie
// inside it: the copy would feed on itself.
bool overlaps(const fs::path& source, const fs::path& runtime) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(source, ec);
  const fs::path b = fs::weakly_canonical(runtime, ec);
  // inner is below outer when each element of outer matches inner's in turn: /a/b/rt is below
  // /a/b, but /a/bc is not. weakly_canonical gives an empty path on error, and every path counts
  // as below an empty one, so the copy is refused.
  auto below = [](const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
      if (i == inner.end() || *i != *o) return false;
    return true;
  };
  return below(a, b) || below(b, a);
}

}  // namespace

std::string no_python_guidance() {
  return "no Python interpreter available to build server venvs. This program is a self-contained executable and "
         "cannot itself serve as that interpreter. Fix one of: set python_path in quorvel.yaml; run "
         "provision_runtime to stage a portable Python under <stack_root>/runtime; or put python on PATH.";
}

// The shallowest match wins. At equal depth the earlier name wins, because only a strictly smaller
// depth replaces the best; within one name, the walk's name order decides. Example:
// runtime/bin/python at depth 1 beats runtime/py/bin/python3 at depth 2.
std::optional<fs::path> find_runtime_python(const fs::path& runtime_dir) {
  std::error_code ec;
  if (!fs::is_directory(runtime_dir, ec)) return std::nullopt;
  const auto names = interpreter_names();
  std::vector<std::vector<std::pair<std::size_t, fs::path>>> found(names.size());
  walk(runtime_dir, 0, names, found);
  std::optional<std::pair<std::size_t, fs::path>> best;
  for (const auto& per_name : found)  // names in preference order
    for (const auto& candidate : per_name)
      if (!best || candidate.first < best->first) best = candidate;
  if (!best) return std::nullopt;
  return best->second;
}

std::string resolve_build_python(const Runtime& rt) {
  const std::string& configured = rt.settings.python_path;
  if (!configured.empty()) {
    const fs::path p = platform::path_from_text(configured);
    std::error_code ec;
    // A dangling link at the configured path counts as present and is returned. A path naming this
    // executable falls through to the other sources.
    if (!fs::exists(p, ec) && !fs::is_symlink(fs::symlink_status(p, ec)))
      throw BuildPythonError("python_path does not exist: " + configured);
    if (!is_self(p)) return configured;
  }
  if (auto staged = find_runtime_python(rt.layout.runtime_dir()); staged && !is_self(*staged))
    return platform::path_text(*staged);
  // python is tried before python3 on every platform.
  for (const char* name : {"python", "python3"})
    if (auto p = util::fs::which(name); p && !is_self(*p)) return platform::path_text(*p);
  throw BuildPythonError(no_python_guidance());
}

// Keeps the archive's extension for the temporary file: the query is cut off, leading dots of the
// last segment are skipped, and everything from the next dot is kept. Example:
// .../build.tar.gz?x=1 gives .tar.gz. A segment with no dot, or one ending in a dot, also gives
// .tar.gz.
std::string url_suffix(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::size_t start = 0;
  while (start < segment.size() && segment[start] == '.') ++start;
  const std::size_t dot = segment.find('.', start);
  if (dot == std::string::npos || segment.back() == '.') return ".tar.gz";
  return segment.substr(dot);
}

Doc provision_runtime(const Runtime& rt, const std::string& source, bool force, const std::optional<std::string>& sha256,
                      const util::Cancel* cancel) {
  const fs::path R = rt.layout.runtime_dir();
  // Without force, an interpreter already staged is reported and nothing changes.
  if (!force)
    if (auto staged = find_runtime_python(R))
      return util::ok({{"already_present", true},
                       {"python", platform::path_text(*staged)},
                       {"hint", "pass force=true to replace it"}});

  const bool remote = is_url(source);
  const std::string shown = remote ? http::shown_url(source) : source;
  const bool has_digest = sha256 && !sha256->empty();
  // Checked before anything is removed or requested, so a bad call costs
  // nothing: an unverified archive from the network is never unpacked.
  if (has_digest && !http::is_sha256_hex(*sha256))
    return util::error("sha256 must be 64 hexadecimal digits, got '" + *sha256 + "'");
  if (remote && !has_digest)
    return util::error("sha256 is required to download " + shown +
                       ": pass the archive's SHA-256 digest so it can be verified");

  std::error_code ec;
  if (force && fs::exists(R, ec)) fs::remove_all(R, ec);  // errors ignored: what is left is overwritten
  fs::create_directories(R);

  std::optional<fs::path> download;
  try {
    // Any exception while fetching, checking or unpacking becomes an error document, and the
    // temporary download is removed on both paths.
    if (remote) {
      download = temporary_download(url_suffix(source));
      http::DownloadOptions options;
      options.expected_sha256 = *sha256;
      options.cancel = cancel;
      http::download(source, *download, options);
      archive::extract(*download, R);
    } else {
      const fs::path local = platform::path_from_text(source);
      if (fs::is_directory(local)) {
        if (has_digest) return util::error("sha256 applies to an archive, but " + source + " is a directory");
        if (overlaps(local, R))
          throw std::runtime_error("the source " + source + " and the runtime directory " + platform::path_text(R) +
                                   " lie inside one another");
        // Links are copied as links and nothing is excluded, so the runtime is a faithful copy of
        // the source tree.
        provisioning::copy_tree(local, R, {.follow_links = false, .apply_exclusions = false});
      } else if (fs::is_regular_file(local)) {
        if (has_digest) {
          const std::string got = http::sha256_file(local);
          // Only the expected digest is lowercased before the comparison.
          if (util::ascii_lower(*sha256) != got)
            throw std::runtime_error("sha256 mismatch for " + source + ": expected " + *sha256 + ", got " + got);
        }
        archive::extract(local, R);
      } else {
        return util::error("source not found: " + source);
      }
    }
  } catch (const std::exception& e) {
    if (download) fs::remove(*download, ec);
    return util::error(std::string("failed to stage runtime: ") + e.what());
  }
  if (download) fs::remove(*download, ec);

  // Staging counts as done only if an interpreter can now be found, and only a success is audited.
  const auto python = find_runtime_python(R);
  if (!python)
    return util::error("staged the source, but found no python executable under " + platform::path_text(R) +
                       " — check that the archive/directory is a Python build");
  rt.audit.record("provision_runtime", {{"source", shown}, {"force", force}}, "ok");
  return util::ok({{"runtime_dir", platform::path_text(R)},
                   {"python", platform::path_text(*python)},
                   {"note", "installed MCP servers will build their venvs with this Python"}});
}

}  // namespace core::pyenv
