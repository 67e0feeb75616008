#pragma once
// Command lines for ibcmd, the platform's stand-alone server utility that
// works on a client-server infobase through its DBMS directly: finding the
// program, turning a credential profile into the DBMS connection flags,
// masking passwords for display, and running (or dry-running) one command.
// It returns the same CommandResult and raises the same OneCError as the
// 1cv8 runner.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/onec_cli.h"
#include "core/platform.h"
#include "core/secrets.h"

namespace core::ibcmd {

using onec::CommandResult;
using onec::OneCError;
using onec::Tokens;

// Credential profile `dbms` (lower-cased) to the value passed as --dbms=.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> DBMS_MAP = {{
    {"mssql", "mssqlserver"},
    {"mssqlserver", "mssqlserver"},
    {"postgresql", "postgresql"},
    {"postgres", "postgresql"},
    {"ibmdb2", "ibmdb2"},
    {"oracle", "oracledatabase"},
    {"oracledatabase", "oracledatabase"},
}};

// Flags whose values never appear in a shown or logged command.
inline constexpr std::array<std::string_view, 3> SECRET_FLAGS = {"--database-password=", "--password=",
                                                                 "--db-password="};

struct Resolved {
  std::filesystem::path ibcmd;
  platform::PlatformInstall build;
};
// The ibcmd program of the requested (exact or prefix) or newest build.
Resolved resolve_ibcmd(const std::optional<std::string>& version = std::nullopt);

struct DbmsOptions {
  // The DBMS-user flag differs between sub-commands: --database-user for
  // `infobase dump`, --db-user for the others.
  std::string user_flag = "--db-user";
  std::optional<std::string> data_dir;
  bool with_ib_auth = false;
  bool with_name = true;
};
Tokens dbms_args(const Record& profile, const DbmsOptions& options = {});

// The token as shown: after a secret flag, wherever it occurs, "***".
std::string mask_token(const std::string& token);
// Masked tokens; one holding a blank goes in double quotes; joined by blanks.
std::string display(const Tokens& argv);

// Runs ibcmd_bin with the sub-command tokens and, when out_log is given,
// `--out <log>` last. Dry run: only the masked command. A non-zero exit is
// reported through `success`; a missing program or a time-out raises.
CommandResult run(const std::filesystem::path& ibcmd_bin, const Tokens& subcommand,
                  const std::optional<std::filesystem::path>& out_log = std::nullopt, double timeout = 3600,
                  bool execute = true, const std::optional<std::string>& artifact = std::nullopt,
                  const onec::RunControl& control = {});

}  // namespace core::ibcmd
