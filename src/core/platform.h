#pragma once
// Where the 1C:Enterprise platform lives on this host: installed builds and
// their programs, the infobase lists the launcher keeps, the help files that
// ship with the builds, and a short description of the host. Everything is
// read afresh on every call; nothing here starts a 1C program.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::platform {

namespace fs = std::filesystem;
using Doc = nlohmann::ordered_json;

// One installed build. At least one of `thick` and `ibcmd` is present.
struct PlatformInstall {
  std::string version;  // the directory name, e.g. 8.3.22.1709
  fs::path bin_dir;     // where the programs are
  std::optional<fs::path> thick;
  std::optional<fs::path> ibcmd;
  std::optional<fs::path> rac;
};

// Paths as UTF-8 text and back, the same on every host (path::string() on
// Windows would use the ANSI code page and fail on other characters).
std::string path_text(const fs::path& p);
fs::path path_from_text(std::string_view text);

// version, bin_dir, thick, ibcmd, rac; absent programs are null.
Doc as_dict(const PlatformInstall& install);

// Orders versions part by part as numbers; a leading part of a longer version
// is the lower; a version with a part that is not a decimal number sorts
// below every real one.
class VersionKey {
 public:
  explicit VersionKey(std::string_view version);
  std::strong_ordering operator<=>(const VersionKey& other) const;
  bool operator==(const VersionKey& other) const { return (*this <=> other) == 0; }

 private:
  // Each part as its decimal digits without leading zeros, so parts of any
  // length compare as numbers.
  std::vector<std::string> parts_;
};

// "windows" or "linux" (every host that is not Windows).
std::string current_os();

// The program's file name on this host: "1cv8.exe" on Windows, "1cv8" elsewhere.
std::string program_file_name(std::string_view base);

// The places builds are installed to by default on this host, in search order.
std::vector<fs::path> standard_roots();

// The roots actually searched: the `platform_roots` setting when the runtime
// is initialised and the setting is non-empty, else the standard roots.
std::vector<fs::path> search_roots();

// All builds under the given roots (the search roots when none are given),
// newest first. A version found under several roots is reported once, from
// the last of them. Missing roots are passed over; a root that exists but
// cannot be listed throws std::filesystem::filesystem_error.
std::vector<PlatformInstall> find_platforms();
std::vector<PlatformInstall> find_platforms(const std::vector<fs::path>& roots);

// The newest build, or the newest whose version begins with `version` (a
// prefix of characters: "8.3.2" matches 8.3.24.1467). Absent when nothing
// matches. `installs` defaults to find_platforms().
std::optional<PlatformInstall> select_platform(const std::optional<std::string>& version = std::nullopt,
                                               const std::optional<std::vector<PlatformInstall>>& installs = std::nullopt);

// The infobase lists (ibases.v8i) that exist on this host, in search order:
// the current user's before the all-users one.
std::vector<fs::path> ibases_files();

// Where ibases.v8i may be, whether or not it exists, in search order.
std::vector<fs::path> ibases_candidates();

// Help files (*.hbk) in `bin_dir`, or in the program directories of all
// builds, newest build first; each directory's files sorted by path.
std::vector<fs::path> find_hbk(const std::optional<fs::path>& bin_dir = std::nullopt);

// True when a file name ends in ".hbk" as this host's file system compares names.
bool is_hbk_name(const fs::path& file_name);

// A help file as `name`, `path`, `size`.
Doc hbk_entry(const fs::path& path);

// What the operating system says about itself.
struct HostFacts {
  std::string platform;  // one line: OS name, release, version, machine
  std::string arch;      // e.g. x86_64 or AMD64
  std::string hostname;
};
HostFacts host_facts();

// The interpreter that would build stack-server environments, as
// pyenv::resolve_build_python finds it (without a runtime context: `python`
// then `python3` on PATH). Absent when there is none.
std::optional<fs::path> build_python_candidate();

// major.minor.patch of that interpreter, "0.0.0" when there is none or it
// does not answer.
std::string python_version();

// os, platform, arch, hostname, python.
Doc host_summary();

// Size and free space of the file system holding `path` (or, when `path` does
// not exist, the file system of its root directory), in GB of 2^30 bytes
// rounded to one decimal. Absent when the OS refuses the measurement.
struct DiskUsage {
  double total_gb = 0;
  double free_gb = 0;
};
std::optional<DiskUsage> disk_usage(const fs::path& path);

// Bytes to GB (2^30) rounded to one decimal place.
double round_gb(std::uintmax_t bytes);

}  // namespace core::platform
