#include "core/runtime.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/scrub.h"

namespace core {

namespace {
// Replaced contexts are kept alive: a reference handed out earlier must stay
// valid (init runs once per process outside tests). They are kept where they
// can still be reached, and never destroyed at exit, when worker threads may
// still be using the current one.
std::atomic<const Runtime*> g_runtime{nullptr};
std::mutex g_made_mu;
auto* const g_made = new std::vector<std::unique_ptr<const Runtime>>();
}  // namespace

const Runtime& init(const config::Settings& settings) {
  auto rt = std::make_unique<Runtime>();
  rt->settings = settings;
  rt->layout = Layout{settings.stack_root};
  rt->layout.ensure();
  rt->secrets = SecretStore{rt->layout.secrets_file(), settings.secret_backend};
  rt->audit = AuditLog{rt->layout.audit_log()};
  const Runtime* p = rt.get();
  {
    std::lock_guard lk(g_made_mu);
    g_made->push_back(std::move(rt));
  }
  g_runtime.store(p);
  scrub::watch(*p);
  return *p;
}

const Runtime& get_runtime() {
  const Runtime* p = g_runtime.load();
  if (!p) throw std::logic_error("runtime is not initialised: call init() first");
  return *p;
}

}  // namespace core
