#pragma once
// Command lines for the platform's main program (1cv8) in its DESIGNER,
// ENTERPRISE and CREATEINFOBASE modes: built from a credential profile and a
// platform build, masked for display, dry-run or executed with a time-out,
// and the platform's own text log read back in whatever encoding it chose.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/platform.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "util/cancel.h"
#include "util/result.h"

namespace core::onec {

using Tokens = std::vector<std::string>;

// Raised while a 1C command is prepared or run; the message is for the user.
struct OneCError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A problem with a tool's arguments that the agent can fix.
struct ToolInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CommandResult {
  bool executed = false;
  std::string command;
  std::optional<int> returncode;
  std::optional<bool> success;
  std::string log;
  std::optional<std::string> artifact;

  // dry run: executed, command, dry_run; executed: executed, command,
  // returncode, success, artifact (when set), log (when non-empty).
  util::Doc as_dict() const;
};

// How a running command reports back: the caller's cancellation, and a
// callback told the elapsed seconds every few seconds while it waits.
struct RunControl {
  const util::Cancel* cancel = nullptr;
  std::function<void(double elapsed)> progress;
  double progress_every = 5;  // seconds between progress reports
};

// A profile field as text: "" when absent or null, JSON text for non-texts.
std::string profile_field(const Record& profile, const char* name);

platform::PlatformInstall resolve_platform(const std::optional<std::string>& version);
Tokens connection_args(const Record& profile);
Tokens auth_args(const Record& profile);

// The token as shown and logged: /P<password> masked, DBPwd="…" / SPwd="…"
// values masked.
std::string mask_token(const std::string& token);
// Masked, quoted (a token with a blank or tab goes in double quotes) and
// joined with single blanks.
std::string display(const Tokens& tokens);

// The platform's log: UTF-8 (BOM dropped), else Windows-1251, else UTF-16 by
// its BOM, else UTF-8 with replacement; line breaks made LF; trimmed. Empty
// when the file does not exist.
std::string read_log(const std::filesystem::path& path);
// The decoding step of read_log, on bytes already read.
std::string decode_log(const std::string& bytes);

// The messages of a run that did not finish on its own; each is followed by
// the program, the time-out in seconds plus "s", or the shown command.
struct RunMessages {
  std::string not_found, timed_out, cancelled;
};

// The runner shared by the platform's programs: `shown` is the masked form
// that is returned and logged; the log file (when named) is read back in the
// platform's encodings, else standard output, else standard error.
CommandResult run_shown(const Tokens& tokens, std::string shown, const std::optional<std::filesystem::path>& log_path,
                        double timeout, bool execute, const std::optional<std::string>& artifact,
                        const RunControl& control, const RunMessages& messages);

CommandResult execute(const Tokens& tokens, const std::optional<std::filesystem::path>& log_path, double timeout,
                      bool execute, const std::optional<std::string>& artifact, const RunControl& control = {});

CommandResult run_designer(const platform::PlatformInstall& build, const Record& profile, const Tokens& batch,
                           const std::filesystem::path& log_path, double timeout = 600, bool execute = true,
                           const std::optional<std::string>& artifact = std::nullopt, const RunControl& control = {});

CommandResult run_enterprise(const platform::PlatformInstall& build, const Record& profile,
                             const std::string& epf, const std::optional<std::string>& c_param = std::nullopt,
                             const std::optional<std::filesystem::path>& log_path = std::nullopt,
                             double timeout = 3600, bool execute = true,
                             const std::optional<std::string>& artifact = std::nullopt,
                             const RunControl& control = {});

CommandResult run_createinfobase(const platform::PlatformInstall& build, const std::string& conn_string,
                                 const std::filesystem::path& log_path,
                                 const std::optional<std::string>& add_to_list = std::nullopt, double timeout = 600,
                                 bool execute = true, const std::optional<std::string>& artifact = std::nullopt,
                                 const RunControl& control = {});

std::string file_conn_string(const std::string& directory, const std::string& locale = "ru_RU");

struct Resolved {
  const Runtime& rt;
  Record profile;  // with secrets: only for the command builders
  platform::PlatformInstall build;
};
// Looks up the credential profile and the platform build; ToolInputError
// when either is missing. Store errors pass through.
Resolved resolve(const std::string& profile, const std::optional<std::string>& version);

// Local time as 20250101-120000.
std::string timestamp();
// A file-system-safe name ("config" when nothing is left).
std::string slugify(const std::string& text);
// <stack root>/logs/<op>-<timestamp>.log (not created here).
std::filesystem::path log_path(const Runtime& rt, const std::string& op);

// Time-outs of the operations scaled for tests (1.0 in production).
void set_timeout_scale(double scale);
double scaled(double seconds);

}  // namespace core::onec
