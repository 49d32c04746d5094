// Runs a piece of a test in a forked child: to drop root privileges for a
// permission case without touching the test process, to limit a resource,
// or to bound a call that might block forever by an alarm. Test-only code.
#ifndef FILES_CHILD_PROCESS_TEST_UTIL_H_
#define FILES_CHILD_PROCESS_TEST_UTIL_H_

#include <functional>
#include <string>

namespace files {

enum class ChildOutcome { kPassed, kFailed, kSkipped };

struct ChildResult {
  ChildOutcome outcome = ChildOutcome::kFailed;
  // Why it failed or was skipped.
  std::string message;
};

enum class ChildPrivileges { kKeep, kDropToNobody };

// Runs `body` in a child process. `body` returns an empty text when its
// checks held, otherwise what went wrong. With kDropToNobody the child first
// becomes the user "nobody" when it runs as root (a child that is not root
// already lacks the privileges and runs as it is); when that cannot be done
// the result is kSkipped with the reason. The child is killed by SIGALRM
// after `timeout_seconds`, which reports a failure naming the time-out.
ChildResult RunInChild(ChildPrivileges privileges, unsigned timeout_seconds,
                       const std::function<std::string()>& body);

}  // namespace files

#endif  // FILES_CHILD_PROCESS_TEST_UTIL_H_
