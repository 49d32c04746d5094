// Runs a piece of a test in a forked child: to drop root privileges for a
// permission case without touching the test process, to limit a resource,
// or to bound a call that might block forever by an alarm. Also the guard
// that keeps a test from leaving a child of its own behind, and the lookup
// of the unprivileged user the children drop to. Test-only code.
#ifndef FILES_CHILD_PROCESS_TEST_UTIL_H_
#define FILES_CHILD_PROCESS_TEST_UTIL_H_

#include <sys/types.h>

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

// The uid and gid of the user "nobody"; false, with both left alone, when
// there is no such user.
bool LookUpNobody(uid_t* uid, gid_t* gid);

// Makes the calling process the user "nobody", supplementary groups
// dropped, when it runs as root; a process that is not root is left as it
// is. Empty when the process now runs without root privileges, otherwise
// the reason. Meant for a forked child: the change cannot be undone.
std::string DropToNobody();

// A child forked by a test, killed (SIGKILL) and reaped when the value
// ends unless it was reaped before, so that an assertion that returns
// early leaves no process behind. Holds nothing for a pid of 0 (the child's
// own side of the fork) or below (a fork that failed).
class ScopedChild {
 public:
  explicit ScopedChild(pid_t pid) : pid_(pid > 0 ? pid : 0) {}
  ~ScopedChild() { Kill(); }
  ScopedChild(const ScopedChild&) = delete;
  ScopedChild& operator=(const ScopedChild&) = delete;

  // The child's pid; 0 when there is none (any more).
  pid_t pid() const { return pid_; }

  // Waits for the child to end by itself and returns its wait status; -1
  // when there is no child to wait for.
  int Wait();

  // Kills the child and reaps it; nothing when there is none.
  void Kill();

 private:
  pid_t pid_;
};

}  // namespace files

#endif  // FILES_CHILD_PROCESS_TEST_UTIL_H_
