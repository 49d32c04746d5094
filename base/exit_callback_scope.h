// ExitCallbackScope: collects clean-up callbacks and runs them, the most
// recently added first, when the scope closes. Scopes nest strictly: the
// process knows one innermost open scope, and the static AddCallback and
// RunCallbacksNow act on it. Facilities that make process-wide objects on
// first use register their clean-up here; with no scope open a callback is
// dropped and never runs.
//
// AddCallback may be called from any thread and at any time, also from a
// running callback, and races safely with a scope being opened or closed on
// another thread. Callbacks run on the thread that runs or closes the scope,
// with no lock held; those added to a closing scope while its callbacks run
// are discarded without being called.
#ifndef BASE_EXIT_CALLBACK_SCOPE_H_
#define BASE_EXIT_CALLBACK_SCOPE_H_

#include <vector>

namespace base {

class ExitCallbackScope {
 public:
  using Callback = void (*)(void* argument);

  // Opens the scope; it becomes the innermost one.
  ExitCallbackScope();
  // Runs the pending callbacks, then makes the enclosing scope (or none)
  // the innermost one again. REQUIRES: this is the innermost open scope
  // (scopes close in the reverse order of opening).
  ~ExitCallbackScope();
  ExitCallbackScope(const ExitCallbackScope&) = delete;
  ExitCallbackScope& operator=(const ExitCallbackScope&) = delete;

  // Adds `function`, to be called with `argument`, to the innermost scope.
  static void AddCallback(Callback function, void* argument);
  // Takes every pending callback out of the innermost scope and calls them,
  // last added first. Does nothing when no scope is open.
  static void RunCallbacksNow();

 private:
  struct Pending {
    Callback function;
    void* argument;
  };

  static void RunLastAddedFirst(const std::vector<Pending>& taken);

  // Most recently added last. Guarded by the process-wide scope lock, like
  // the innermost-scope pointer: another thread reaches a scope only through
  // that pointer, so once a closing scope has been unlinked under the lock
  // nothing but its owner can touch it.
  std::vector<Pending> pending_;
  ExitCallbackScope* enclosing_;  // set once, by the constructor
};

}  // namespace base

#endif  // BASE_EXIT_CALLBACK_SCOPE_H_
