/*
 * Parses the command line with CLI11, either into the install sub-command or into the default
 * serve path. Top-level and sub-command options are merged into settings overrides, and the
 * settings are loaded (which also sets the log level) before run_install or run_serve takes over.
 * Help and version print on standard output and exit 0. A parse error prints a usage line and the
 * error and exits 2. A settings failure, or any standard exception reaching main, exits 1.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>

#include "app/install.h"
#include "app/serve.h"
#include "tools/server.h"
#include "util/log.h"

namespace app {

namespace {

constexpr const char* kDescription = "mcp-quorvel — the AI agent's hands on a 1C server.";
const std::vector<std::string> kLevels = {"DEBUG", "INFO", "WARNING", "ERROR"};

std::string usage(const CLI::App& app, const std::string& name) {
  // The formatter's usage line is used only when the app has CLI11's standard Formatter. Any other
  // formatter falls back to "Usage: " plus the name.
  if (auto f = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) return f->make_usage(&app, name);
  return "Usage: " + name;
}

}  // namespace

std::optional<config::Settings> load(const std::optional<std::string>& config_path, const config::Overrides& overrides) {
  try {
    config::Settings s = config::load_settings(config_path, overrides);
    // The log level is set here, so it is in force before install or serve logs anything.
    util::log::set_level(s.log_level);
    return s;
  } catch (const config::SettingsError& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return std::nullopt;
  }
}

int main(int argc, char** argv) {
  CLI::App cli{kDescription, "mcp-quorvel"};
  cli.set_version_flag("--version", std::string("mcp-quorvel ") + QUORVEL_VERSION);

  std::optional<std::string> config_path, stack_root, transport, host, log_level;
  std::optional<int> port;
  cli.add_option("-c,--config", config_path, "Path to quorvel.yaml (settings + stack_root)");
  cli.add_option("--stack-root", stack_root, "Override stack_root");
  // IsMember rejects any other value during parsing, with exit status 2, before settings
  // validation sees it.
  cli.add_option("--transport", transport)->check(CLI::IsMember({"stdio", "sse"}));
  cli.add_option("--host", host);
  cli.add_option("--port", port);
  cli.add_option("--log-level", log_level)->check(CLI::IsMember(kLevels));
  bool read_only = false, list_tools = false;
  cli.add_flag("--read-only", read_only, "Refuse every call that would change this host; dry runs still answer");
  cli.add_flag("--list-tools", list_tools, "Print the tool catalogue as Markdown and exit");

  CLI::App* install = cli.add_subcommand("install", "Bootstrap: provision an install profile (dry-run by default)");
  InstallOptions opts;
  std::optional<std::string> i_config, i_stack_root, i_log_level;
  install->add_option("-p,--profile", opts.profile, "Install profile: full | metadata | lite | live-db")->required();
  install->add_option("-c,--config", i_config, "Path to quorvel.yaml");
  install->add_option("--stack-root", i_stack_root, "stack_root (required if no quorvel.yaml)");
  install->add_option("--bundle", opts.bundle, "Local dir of vendored sources (offline install)");
  install->add_option("--base-url", opts.base_url, "Release-host base URL with manifest.json (online install)");
  install->add_flag("--start", opts.start, "Also start each server after install");
  install->add_flag("--execute", opts.execute, "Actually install (default: plan only)");
  install->add_option("--log-level", i_log_level)->check(CLI::IsMember(kLevels));

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // For "install --help", the sub-command's help is shown rather than the top-level help.
    const CLI::App* which = install->parsed() ? install : &cli;
    std::cout << which->help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << cli.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    const bool in_install = install->parsed();
    // The usage line and the program name follow the command that failed, so an error inside
    // install shows install's usage.
    std::cerr << usage(in_install ? *install : cli, in_install ? "mcp-quorvel install" : "mcp-quorvel") << "\n"
              << "mcp-quorvel: error: " << e.what() << "\n";
    return 2;
  }

  if (list_tools) {
    std::cout << tools::catalogue_markdown();
    return 0;
  }

  try {
    if (install->parsed()) {
      // The sub-command's own options win; the top-level ones still apply.
      config::Overrides o{i_stack_root ? i_stack_root : stack_root, transport, host, port,
                          i_log_level ? i_log_level : log_level, read_only};
      // A -c given after install wins over a top-level -c.
      auto settings = load(i_config ? i_config : config_path, o);
      if (!settings) return 1;
      return run_install(*settings, opts);
    }
    auto settings = load(config_path, config::Overrides{stack_root, transport, host, port, log_level, read_only});
    if (!settings) return 1;
    return run_serve(*settings, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace app
