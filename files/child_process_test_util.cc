// The child reports through a pipe: the text `body` returned, or the reason
// for a skip, followed by its exit status (0 passed, 1 failed, 77 skipped).
// It ends with _exit so that nothing of the test process's state (buffered
// output, exit handlers of the test framework) runs twice.
#include "files/child_process_test_util.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace files {
namespace {

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitSkipped = 77;

// Goes on after partial writes and interrupted calls. Any other error ends it silently, and the
// report is then cut short.
void WriteAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<size_t>(count);
  }
}

[[noreturn]] void RunChild(int report_fd, ChildPrivileges privileges, unsigned timeout_seconds,
                           const std::function<std::string()>& body) {
  // Set in the child because a forked process does not inherit its parent's alarm.
  alarm(timeout_seconds);
  if (privileges == ChildPrivileges::kDropToNobody) {
    const std::string reason = DropToNobody();
    if (!reason.empty()) {
      WriteAllTo(report_fd, reason);
      _exit(kExitSkipped);
    }
  }
  const std::string failure = body();
  WriteAllTo(report_fd, failure);
  _exit(failure.empty() ? kExitPassed : kExitFailed);
}

}  // namespace

bool LookUpNobody(uid_t* uid, gid_t* gid) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return false;
  *uid = nobody->pw_uid;
  *gid = nobody->pw_gid;
  return true;
}

std::string DropToNobody() {
  if (geteuid() != 0) return "";
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUpNobody(&uid, &gid)) return "no user \"nobody\" to drop privileges to";
  // The user id goes last: once it is given up, the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    return std::string("cannot become \"nobody\": ") + strerror(errno);
  }
  // Trying to become root again also catches a saved user id of 0, which geteuid does not show.
  if (geteuid() == 0 || setuid(0) == 0) return "still privileged after dropping to \"nobody\"";
  return "";
}

int ScopedChild::Wait() {
  // A pid of 0 must not reach waitpid or kill, where it stands for the whole process group.
  if (pid_ == 0) return -1;
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Forgotten even when waitpid failed, so that a later Kill cannot signal a process that has
  // since been given this pid.
  pid_ = 0;
  return reaped < 0 ? -1 : status;
}

void ScopedChild::Kill() {
  if (pid_ == 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

// The outcome starts as kFailed and changes only for exit status 0 or 77, so a signal or any other
// exit status counts as a failure.
ChildResult RunInChild(ChildPrivileges privileges, unsigned timeout_seconds,
                       const std::function<std::string()>& body) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.message = "pipe failed";
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    result.message = "fork failed";
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(fds[1], privileges, timeout_seconds, body);
  }
  ScopedChild child(pid);
  // While the parent holds a write end of its own, the read loop would never see the end of the
  // pipe.
  close(fds[1]);
  char buffer[512];
  // Read to the end before waiting: a child whose report is larger than the pipe's buffer blocks
  // in write until someone reads, and a parent already in Wait would leave it there until the
  // alarm.
  for (;;) {
    const ssize_t count = read(fds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.message.append(buffer, static_cast<size_t>(count));
  }
  close(fds[0]);
  const int status = child.Wait();
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    // Added after whatever text the child had already sent.
    result.message += signal_number == SIGALRM
                          ? "child timed out (blocked or looping)"
                          : std::string("child killed by signal ") + strsignal(signal_number);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitPassed) {
    result.outcome = ChildOutcome::kPassed;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitSkipped) {
    result.outcome = ChildOutcome::kSkipped;
  }
  return result;
}

}  // namespace files
