#pragma once
// Carrying out an install profile: the same audited lifecycle operations an
// agent would call one by one (install, configure, register, autostart,
// start), in order, with steps that need input supplied later marked
// deferred rather than failed. A failing step never stops the run; the
// result says what was done, deferred or failed.
#include <optional>
#include <string>

#include "core/bundle.h"
#include "core/profiles.h"
#include "core/runtime.h"
#include "util/result.h"

namespace core::installer {

// The run result: profile, rag, execute (true), platform, deps_from, steps,
// ok, deferred, failed. Errors resolving the install context (the manifest)
// or reading the credential store propagate.
util::Doc execute(const Runtime& rt, const profiles::Profile& profile, const std::optional<std::string>& bundle_dir,
                  const std::optional<std::string>& base_url, bool start = false,
                  const bundle::Options& options = {});

// Stages the manifest's interpreter entry under <stack_root>/runtime unless
// an interpreter is already there: the run entry of the "stage-python" step.
util::Doc stage_python(const Runtime& rt, const util::Doc& interpreter, const util::Cancel* cancel = nullptr);

// The provision_bundle tool document: the plan, or with execute the run
// result (audited with its counts); an error document for an unknown install
// profile or a failure of the whole run.
util::Doc provision_bundle(const Runtime& rt, const std::string& profile, const std::optional<std::string>& bundle_dir,
                           const std::optional<std::string>& base_url, bool start, bool execute,
                           const bundle::Options& options = {});

}  // namespace core::installer
