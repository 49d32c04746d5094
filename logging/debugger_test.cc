#include "logging/debugger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logging/checks.h"
#include "logging/debugger_test_helper.h"
#include "logging/read_fd_for_testing.h"

namespace logging {
namespace {

bool query_answer = false;
bool AnswerFromTest() { return query_answer; }

TEST(IsDebuggerAttachedTest, FirstAnswerIsKeptForTheLifeOfTheProcess) {
  SetDebuggerQueryForTesting(&AnswerFromTest);
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first);
    ResetDebuggerCacheForTesting();
    query_answer = first;
    EXPECT_EQ(IsDebuggerAttached(), first);
    query_answer = !first;
    EXPECT_EQ(IsDebuggerAttached(), first);
  }
  SetDebuggerQueryForTesting(nullptr);
  ResetDebuggerCacheForTesting();
}

// Threads asking at once, while nothing is cached yet, all get the query's
// answer, and so does everyone after them (ThreadSanitizer checks that the
// cache is shared without a data race).
std::atomic<int> queries{0};
bool AnswerTrueAndCount() {
  queries.fetch_add(1);
  return true;
}

TEST(IsDebuggerAttachedTest, ThreadsAskingAtOnceAllGetTheAnswer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  SetDebuggerQueryForTesting(&AnswerTrueAndCount);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ResetDebuggerCacheForTesting();
    queries.store(0);
    std::atomic<int> ready{0};
    std::atomic<int> attached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (IsDebuggerAttached()) attached.fetch_add(1);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(attached.load(), kThreads);
    EXPECT_GE(queries.load(), 1);
    EXPECT_LE(queries.load(), kThreads);
    const int asked = queries.load();
    EXPECT_TRUE(IsDebuggerAttached());
    EXPECT_EQ(queries.load(), asked) << "asked again once known";
  }
  SetDebuggerQueryForTesting(nullptr);
  ResetDebuggerCacheForTesting();
}

constexpr int kCannotTrace = 77;

// In a forked child: asks the kernel before and after making this process's
// parent its tracer. Exit status: 1 if untraced before, +2 if traced after.
TEST(QueryDebuggerAttachedTest, SeesATracer) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool before = QueryDebuggerAttached();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kCannotTrace);
    const bool after = QueryDebuggerAttached();
    _exit((before ? 0 : 1) + (after ? 2 : 0));
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kCannotTrace) {
    GTEST_SKIP() << "ptrace is not permitted here; tracer detection not run";
  }
  EXPECT_EQ(WEXITSTATUS(status), 3) << "1: untraced before, 2: traced after";
}

// Under a debugger a failed check writes no stack dump and stops at the
// breakpoint; when the debugger resumes it, the process exits with status 1.
TEST(QueryDebuggerAttachedTest, FailedCheckUnderADebuggerStopsThenExitsOne) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    dup2(err[1], STDERR_FILENO);
    SetDebuggerQueryForTesting(nullptr);
    ResetDebuggerCacheForTesting();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kCannotTrace);
    ENSURE(getpid() == 0);
    _exit(0);
  }
  close(err[1]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotTrace) {
    close(err[0]);
    GTEST_SKIP() << "ptrace is not permitted here; debugger case not run";
  }
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
  // Resume without delivering the trap.
  ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  const std::string text = ReadFdForTesting(err[0]);
  close(err[0]);
  const std::string tail = "Check failed: getpid() == 0. \n";
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;
}

}  // namespace
}  // namespace logging
