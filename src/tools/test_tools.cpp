// Functional tests: a test-automation processor run inside 1C:Enterprise.
#include <filesystem>

#include "core/onec_cli.h"
#include "tools/_common.h"
#include "tools/onec_common.h"
#include "tools/catalogue.h"

namespace tools {

namespace {

namespace onec = core::onec;

// Profile and platform lookup throw ToolInputError on bad input, which the catch below turns into
// an error answer. Any other exception leaves the handler as a failed call.
mcp::ToolResult run_tests(const mcp::Args& a, mcp::CallContext& ctx) {
  try {
    const auto r = onec::resolve(a.str("profile"), a.opt_str("platform_version"));
    const std::string runner = r.rt.settings.test_runner;
    // The only runner accepted is the one named "vanessa"; any other configured value is refused
    // before anything is resolved or run.
    if (runner != "vanessa") return answer(error("test_runner is '" + runner + "', not 'vanessa'"));
    const bool execute = a.flag("execute");
    const std::string epf = a.str("vanessa_epf");
    std::error_code ec;
    // The processor file is checked only when executing, so a dry run still returns the command
    // for a path not yet staged. Passing an error_code turns a filesystem failure into "not found"
    // instead of an exception.
    if (execute && !std::filesystem::is_regular_file(epf, ec)) return answer(error("vanessa_epf not found: " + epf));
    const auto control = run_control(ctx, "tests");
    const auto res = onec::run_enterprise(r.build, r.profile, epf, a.opt_str("vanessa_params"),
                                          onec::log_path(r.rt, "run_tests"), 7200, execute, std::nullopt, control);
    // A dry run counts as good. An executed run counts as good only when success is set and true,
    // so an unknown outcome is audited as "error".
    const bool good = !res.executed || res.success.value_or(false);
    r.rt.audit.record("run_tests", Doc{{"profile", a.str("profile")}, {"vanessa_epf", epf}, {"execute", execute}},
                      good ? "ok" : "error", res.executed ? "" : "dry-run");
    Doc doc = ok({{"profile", a.str("profile")}, {"platform", r.build.version}, {"runner", "vanessa"}});
    const Doc command = res.as_dict();
    // Keys from the command's dictionary overwrite those set just above. If as_dict also holds
    // "profile" or "platform", its values win.
    for (const auto& [k, v] : command.items()) doc[k] = v;
    return answer(doc);
  } catch (const onec::ToolInputError& e) {
    return answer(error(e.what()));
  }
}

}  // namespace

// Registered with execute defaulting to false, so a call that omits it only returns the enterprise
// command and runs nothing.
void add_test_tools(std::vector<mcp::Tool>& out) {
  out.push_back(
      {"run_tests",
       "Run Vanessa Automation functional tests against the infobase of a credential profile. A DRY RUN by default "
       "that returns the exact 1cv8 ENTERPRISE /Execute command; execute=true runs the suite. vanessa_epf is the "
       "path of the processor staged on this host; vanessa_params is the /C parameter string, following the "
       "processor's own documentation and passed through unchanged, for example "
       "\"StartFeaturePath=...;ЗакрытьTestClient;ПутьКОтчёту=...\".",
       {mcp::required("profile", ParamType::String, "credential profile of the infobase under test"),
        mcp::required("vanessa_epf", ParamType::String, "path of the Vanessa Automation processor"),
        mcp::optional("vanessa_params", ParamType::String, nullptr, "the /C parameter string, passed unchanged"),
        mcp::optional("platform_version", ParamType::String, nullptr, "pin a platform build by version prefix"),
        mcp::optional("execute", ParamType::Boolean, false, "true runs the suite; false returns the command only")},
       {.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
       run_tests});
}

}  // namespace tools
