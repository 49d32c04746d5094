#include "files/child_process_test_util.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace files {
namespace {

// Whether `pid` is a child of this process that has not been reaped.
bool IsUnreapedChild(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Set inside the statement of EXPECT_FATAL_FAILURE, which cannot see locals.
pid_t forked_pid = 0;

TEST(ScopedChildTest, ChildIsKilledAndReapedWhenAnAssertionReturnsEarly) {
  forked_pid = 0;
  EXPECT_FATAL_FAILURE(
      {
        const pid_t pid = fork();
        if (pid == 0) {
          for (;;) pause();
        }
        ScopedChild child(pid);
        forked_pid = child.pid();
        ASSERT_TRUE(false) << "the test fails while its child still runs";
      },
      "the test fails while its child still runs");
  ASSERT_GT(forked_pid, 0) << "no child was forked";
  EXPECT_FALSE(IsUnreapedChild(forked_pid)) << "the child was left running or unreaped";
  // Should the guard have failed, the test at least does not leak the child.
  if (IsUnreapedChild(forked_pid)) {
    kill(forked_pid, SIGKILL);
    waitpid(forked_pid, nullptr, 0);
  }
}

TEST(ScopedChildTest, WaitGivesTheStatusOfAChildThatEndsByItself) {
  const pid_t pid = fork();
  if (pid == 0) _exit(3);
  ScopedChild child(pid);
  ASSERT_GT(child.pid(), 0);
  // The probe sees a child that is not reaped yet, so its "no" below counts.
  EXPECT_TRUE(IsUnreapedChild(pid));
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Reaped: the guard lets go of the pid, which may now be reused.
  EXPECT_EQ(child.pid(), 0);
  EXPECT_EQ(child.Wait(), -1);
  EXPECT_FALSE(IsUnreapedChild(pid));
}

}  // namespace
}  // namespace files
