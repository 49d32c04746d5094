// One process-wide lock guards the innermost-scope pointer and every scope's
// pending list. A thread adding a callback therefore finds the innermost
// scope and appends to it in one step that a closing scope cannot cut in
// two: the scope is unlinked under the same lock, and only after that is it
// destroyed. The callbacks themselves run with the lock released, so that a
// callback may add callbacks (or open and close scopes of its own).

#include "base/exit_callback_scope.h"

#include "base/mutex_lock.h"
#include "logging/checks.h"

namespace base {
namespace {

// Made on first use and never destroyed, so that a thread still adding
// callbacks while the process exits finds it alive.
MutexLock* ScopeLock() {
  static MutexLock* const lock = new MutexLock;
  return lock;
}

// The innermost open scope; guarded by ScopeLock(). Constant-initialised,
// so it exists before any code runs and needs no constructor at start-up.
constinit ExitCallbackScope* g_innermost = nullptr;

}  // namespace

ExitCallbackScope::ExitCallbackScope() {
  AutoAcquire hold(ScopeLock());
  enclosing_ = g_innermost;
  g_innermost = this;
}

ExitCallbackScope::~ExitCallbackScope() {
  std::vector<Pending> taken;
  {
    AutoAcquire hold(ScopeLock());
    ENSURE(g_innermost == this) << "scopes close innermost first";
    taken.swap(pending_);
  }
  RunLastAddedFirst(taken);
  AutoAcquire hold(ScopeLock());
  // Checked again: a callback may have opened a scope and left it open.
  ENSURE(g_innermost == this) << "scopes close innermost first";
  // Whatever was added while the callbacks ran stays in pending_ and is
  // dropped with the scope: once unlinked, no other thread can reach it.
  g_innermost = enclosing_;
}

void ExitCallbackScope::RunLastAddedFirst(const std::vector<Pending>& taken) {
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    it->function(it->argument);
  }
}

void ExitCallbackScope::AddCallback(Callback function, void* argument) {
  AutoAcquire hold(ScopeLock());
  if (g_innermost == nullptr) return;
  g_innermost->pending_.push_back(Pending{function, argument});
}

void ExitCallbackScope::RunCallbacksNow() {
  std::vector<Pending> taken;
  {
    AutoAcquire hold(ScopeLock());
    if (g_innermost == nullptr) return;
    taken.swap(g_innermost->pending_);
  }
  RunLastAddedFirst(taken);
}

}  // namespace base
