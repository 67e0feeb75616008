#pragma once
// The process-wide runtime context: settings, layout, credential store and
// audit log. Built once by init() at start-up and only read afterwards.
#include <memory>

#include "config/settings.h"
#include "core/audit.h"
#include "core/layout.h"
#include "core/secrets.h"

namespace core {

struct Runtime {
  config::Settings settings;
  Layout layout;
  SecretStore secrets;
  AuditLog audit;
};

// Builds the context (creating the stack skeleton), stores it in the
// process-wide slot, replacing any earlier one, and returns it.
const Runtime& init(const config::Settings& settings);

// The stored context; throws std::logic_error when init() has not run.
const Runtime& get_runtime();

}  // namespace core
