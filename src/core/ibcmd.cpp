/*
 * Builds and runs ibcmd command lines. resolve_ibcmd picks an installed platform build and
 * requires that it ships ibcmd. dbms_args turns a credential profile into connection flags. run
 * puts the program first, appends --out, and passes the argv together with a masked display string
 * to onec::run_shown. Passwords reach the command unmasked; only the displayed text goes through
 * mask_token.
 */
#include "core/ibcmd.h"

#include <fmt/format.h>

#include "core/proc.h"
#include "util/log.h"
#include "util/text.h"

namespace core::ibcmd {

namespace fs = std::filesystem;

Resolved resolve_ibcmd(const std::optional<std::string>& version) {
  auto build = platform::select_platform(version);
  if (!build) {
    std::string msg = "no installed 1C platform found";
    if (version && !version->empty()) msg += " matching '" + *version + "'";
    throw OneCError(msg);
  }
  // A selected build without ibcmd is an error; no other build is tried.
  if (!build->ibcmd)
    throw OneCError("ibcmd not found in " + platform::path_text(build->bin_dir) +
                    " — the 1C server components are not installed on this host (client-only install). Server "
                    "operations require ibcmd; install the server distribution or use a host that has it.");
  return {*build->ibcmd, *build};
}

Tokens dbms_args(const Record& profile, const DbmsOptions& o) {
  const std::string kind = util::ascii_lower(onec::profile_field(profile, "dbms"));
  std::string_view mapped;
  // Exact match on the lower-cased name; e.g. "Postgres" maps to "postgresql", while any name
  // outside DBMS_MAP, including an empty one, throws.
  for (const auto& [from, to] : DBMS_MAP)
    if (kind == from) mapped = to;
  if (mapped.empty()) throw OneCError("profile 'dbms' must be postgresql or mssql for ibcmd operations");
  // db_password is not checked, so an empty one yields an empty --database-password= value.
  for (const char* f : {"db_host", "db_user", "db_name"})
    if (onec::profile_field(profile, f).empty()) throw OneCError(std::string("profile is missing '") + f + "' (required for ibcmd)");

  Tokens t = {"--dbms=" + std::string(mapped), "--database-server=" + onec::profile_field(profile, "db_host"),
              o.user_flag + "=" + onec::profile_field(profile, "db_user"),
              "--database-password=" + onec::profile_field(profile, "db_password"),
              "--database-name=" + onec::profile_field(profile, "db_name")};
  // --data, --name and the infobase user are added only when non-empty; --password follows --user
  // only when ib_user is set.
  if (o.data_dir && !o.data_dir->empty()) t.push_back("--data=" + *o.data_dir);
  if (o.with_name && !onec::profile_field(profile, "ref").empty()) t.push_back("--name=" + onec::profile_field(profile, "ref"));
  if (o.with_ib_auth && !onec::profile_field(profile, "ib_user").empty()) {
    t.push_back("--user=" + onec::profile_field(profile, "ib_user"));
    t.push_back("--password=" + onec::profile_field(profile, "ib_password"));
  }
  return t;
}

std::string mask_token(const std::string& token) {
  // The earliest secret flag wins: --password= also sits inside
  // --database-password=, which must keep its whole name.
  std::size_t at = std::string::npos, len = 0;
  // The flag found at the smallest position decides where masking starts; e.g. "--password=pw"
  // becomes "--password=***" and "--user=admin" stays as it is.
  for (auto flag : SECRET_FLAGS) {
    const auto pos = token.find(flag);
    if (pos != std::string::npos && (at == std::string::npos || pos < at)) {
      at = pos;
      len = flag.size();
    }
  }
  if (at == std::string::npos) return token;
  // Everything after the flag is replaced, so the secret's length is hidden too.
  return token.substr(0, at + len) + "***";
}

std::string display(const Tokens& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    const std::string m = mask_token(argv[i]);
    // Quoting is only for display; the argv that runs stays unquoted.
    out += m.find(' ') != std::string::npos ? "\"" + m + "\"" : m;
  }
  return out;
}

CommandResult run(const fs::path& ibcmd_bin, const Tokens& subcommand, const std::optional<fs::path>& out_log,
                  double timeout, bool execute, const std::optional<std::string>& artifact,
                  const onec::RunControl& control) {
  Tokens argv = {platform::path_text(ibcmd_bin)};
  argv.insert(argv.end(), subcommand.begin(), subcommand.end());
  // --out comes after the program and all of the caller's sub-command tokens.
  if (out_log) argv.insert(argv.end(), {"--out", platform::path_text(*out_log)});

  // The three strings serve as error-message prefixes for a missing program, a time-out and a
  // cancellation.
  return onec::run_shown(argv, display(argv), out_log, timeout, execute, artifact, control,
                         {"ibcmd not found: ", "ibcmd timed out after ", "ibcmd cancelled: "});
}

}  // namespace core::ibcmd
