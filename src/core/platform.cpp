#include "core/platform.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "core/proc.h"
#include "core/pyenv.h"
#include "core/runtime.h"
#include "util/fs.h"
#include "util/text.h"

namespace core::platform {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Build directories are named by four dot-separated runs of digits; anything
// else under a root ("common", "8.3.22") is not a build.
bool is_build_dir_name(std::string_view name) {
  const auto parts = split_dots(name);
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), is_digits);
}

// The settings of the running server, or none in a process (a unit test, a
// tool) that never initialised one.
const config::Settings* current_settings() {
  try {
    return &core::get_runtime().settings;
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// The name being there is enough (a file, a link, even a dangling one):
// whether the program actually starts is found out when it is run, and the
// error then names the path, which is more use than a build left unlisted.
std::optional<fs::path> program_in(const fs::path& dir, std::string_view base) {
  fs::path p = dir / program_file_name(base);
  if (fs::symlink_status(p).type() != fs::file_type::not_found) return p;
  return std::nullopt;
}

Doc path_or_null(const std::optional<fs::path>& p) { return p ? Doc(path_text(*p)) : Doc(nullptr); }

}  // namespace

std::string path_text(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path path_from_text(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

VersionKey::VersionKey(std::string_view version) {
  for (auto part : split_dots(version)) {
    if (!is_digits(part)) {
      parts_ = {"0"};
      return;
    }
    const auto first = part.find_first_not_of('0');
    parts_.emplace_back(first == std::string_view::npos ? "0" : part.substr(first));
  }
}

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
  const std::size_t n = std::min(parts_.size(), other.parts_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = parts_[i];
    const auto& b = other.parts_[i];
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (const int c = a.compare(b); c != 0) return c <=> 0;
  }
  return parts_.size() <=> other.parts_.size();
}

Doc as_dict(const PlatformInstall& install) {
  Doc d = Doc::object();
  d["version"] = install.version;
  d["bin_dir"] = path_text(install.bin_dir);
  d["thick"] = path_or_null(install.thick);
  d["ibcmd"] = path_or_null(install.ibcmd);
  d["rac"] = path_or_null(install.rac);
  return d;
}

std::vector<fs::path> search_roots() {
  if (const auto* s = current_settings(); s && !s->platform_roots.empty()) {
    std::vector<fs::path> roots;
    for (const auto& r : s->platform_roots) roots.push_back(path_from_text(r));
    return roots;
  }
  return standard_roots();
}

std::vector<PlatformInstall> find_platforms() { return find_platforms(search_roots()); }

std::vector<PlatformInstall> find_platforms(const std::vector<fs::path>& roots) {
  // Insertion order is kept so that versions with equal keys (8.3.01.1 and
  // 8.3.1.1) come out in the order first met.
  std::vector<PlatformInstall> found;
  std::map<std::string, std::size_t> index;
  for (const auto& root : roots) {
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = path_text(entry.path().filename());
      if (!is_build_dir_name(name) || !entry.is_directory()) continue;
      const fs::path bin = entry.path() / "bin";
      PlatformInstall rec;
      rec.version = name;
      rec.bin_dir = fs::is_directory(bin) ? bin : entry.path();
      rec.thick = program_in(rec.bin_dir, "1cv8");
      rec.ibcmd = program_in(rec.bin_dir, "ibcmd");
      rec.rac = program_in(rec.bin_dir, "rac");
      if (!rec.thick && !rec.ibcmd) continue;  // a lone rac is a client tool, not a build
      // The later root wins, so one version listed under two roots (or one
      // root listed twice) is one record.
      if (auto it = index.find(name); it != index.end()) {
        found[it->second] = std::move(rec);
      } else {
        index.emplace(name, found.size());
        found.push_back(std::move(rec));
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const PlatformInstall& a, const PlatformInstall& b) {
    return VersionKey(a.version) > VersionKey(b.version);
  });
  return found;
}

std::optional<PlatformInstall> select_platform(const std::optional<std::string>& version,
                                               const std::optional<std::vector<PlatformInstall>>& installs) {
  const std::vector<PlatformInstall> all = installs ? *installs : find_platforms();
  if (all.empty()) return std::nullopt;
  if (version && !version->empty()) {
    for (const auto& p : all)
      if (p.version.starts_with(*version)) return p;
    return std::nullopt;
  }
  return all.front();
}

std::vector<fs::path> ibases_files() {
  std::vector<fs::path> out;
  for (const auto& p : ibases_candidates())
    if (fs::is_regular_file(p)) out.push_back(p);
  return out;
}

std::vector<fs::path> find_hbk(const std::optional<fs::path>& bin_dir) {
  std::vector<fs::path> dirs;
  if (bin_dir) {
    dirs.push_back(*bin_dir);
  } else {
    for (const auto& p : find_platforms()) dirs.push_back(p.bin_dir);
  }
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> here;
    for (const auto& entry : fs::directory_iterator(dir))
      if (is_hbk_name(entry.path().filename()) && entry.is_regular_file()) here.push_back(entry.path());
    std::sort(here.begin(), here.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    out.insert(out.end(), here.begin(), here.end());
  }
  return out;
}

Doc hbk_entry(const fs::path& path) {
  Doc d = Doc::object();
  d["name"] = path_text(path.filename());
  d["path"] = path_text(path);
  d["size"] = static_cast<std::uint64_t>(fs::file_size(path));
  return d;
}

std::optional<fs::path> build_python_candidate() {
  if (current_settings()) {
    try {
      return path_from_text(pyenv::resolve_build_python(core::get_runtime()));
    } catch (const pyenv::BuildPythonError&) {
      return std::nullopt;
    }
  }
  for (const char* name : {"python", "python3"})
    if (auto p = util::fs::which(program_file_name(name))) return p;
  return std::nullopt;
}

std::string python_version() {
  const auto python = build_python_candidate();
  if (!python) return "0.0.0";
  // By its full path: a name would be looked up again, and a version manager's
  // shim earlier on PATH could answer for some other interpreter.
  Doc run;
  try {
    run = core::proc::run({path_text(*python), "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"},
                          std::nullopt, 15);
  } catch (const std::system_error&) {
    return "0.0.0";  // e.g. python_path names a directory: there is no interpreter to report
  }
  if (!run.value("success", false)) return "0.0.0";
  const std::string out = util::trim(run.value("output", ""));
  static const std::regex VERSION(R"(\d+\.\d+\.\d+)");
  return std::regex_match(out, VERSION) ? out : "0.0.0";
}

Doc host_summary() {
  const HostFacts facts = host_facts();
  Doc d = Doc::object();
  d["os"] = current_os();
  d["platform"] = facts.platform;
  d["arch"] = facts.arch;
  d["hostname"] = facts.hostname;
  d["python"] = python_version();
  return d;
}

double round_gb(std::uintmax_t bytes) {
  const double gb = static_cast<double>(bytes) / 1073741824.0;
  return std::round(gb * 10.0) / 10.0;
}

std::optional<DiskUsage> disk_usage(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  const fs::path target = exists ? path : path.root_path();
  const fs::space_info info = fs::space(target.empty() ? fs::path(".") : target, ec);
  if (ec) return std::nullopt;
  return DiskUsage{round_gb(info.capacity), round_gb(info.available)};
}

}  // namespace core::platform
