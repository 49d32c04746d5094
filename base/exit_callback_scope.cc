#include "base/exit_callback_scope.h"

#include <atomic>
#include <utility>

namespace base {
namespace {

// The innermost open scope. Constant-initialised, so it exists before any
// code runs and needs no constructor at start-up.
constinit std::atomic<ExitCallbackScope*> g_innermost{nullptr};

}  // namespace

ExitCallbackScope::ExitCallbackScope() : enclosing_(g_innermost.load()) {
  g_innermost.store(this);
}

ExitCallbackScope::~ExitCallbackScope() {
  RunCallbacksNow();
  // Whatever the callbacks added meanwhile stays in pending_ and is
  // dropped with the scope.
  g_innermost.store(enclosing_);
}

void ExitCallbackScope::AddCallback(Callback function, void* argument) {
  ExitCallbackScope* scope = g_innermost.load();
  if (scope == nullptr) return;
  AutoAcquire hold(&scope->lock_);
  scope->pending_.push_back(Pending{function, argument});
}

void ExitCallbackScope::RunCallbacksNow() {
  ExitCallbackScope* scope = g_innermost.load();
  if (scope == nullptr) return;
  std::vector<Pending> taken;
  {
    AutoAcquire hold(&scope->lock_);
    taken.swap(scope->pending_);
  }
  // Called without the lock, so a callback may add callbacks freely.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    it->function(it->argument);
  }
}

}  // namespace base
