#include "cli/signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"

namespace payload {
namespace {

// Runs `body` in a forked child and returns its wait status.
template <typename Body>
int StatusOfChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  files::ScopedChild child(pid);
  return child.Wait();
}

TEST(SignalsTest, EachEndingSignalStillEndsTheProcessBySelf) {
  for (const int signal_number : kEndingSignals) {
    SCOPED_TRACE(signal_number);
    const int status = StatusOfChild([signal_number] {
      InstallSignalHandling();
      raise(signal_number);
      _exit(10);  // the signal was swallowed
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
  }
}

TEST(SignalsTest, AClosedPipeAndAFileSizeLimitMakeWritesFail) {
  const int status = StatusOfChild([] {
    InstallSignalHandling();
    int ends[2];
    if (pipe(ends) != 0) _exit(20);
    close(ends[0]);
    if (write(ends[1], "x", 1) != -1 || errno != EPIPE) _exit(21);
    char name[] = "/tmp/signals_test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) _exit(22);
    unlink(name);
    const struct rlimit limit = {1, 1};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(23);
    if (write(fd, "xy", 2) != 1) _exit(24);  // up to the limit
    if (write(fd, "y", 1) != -1 || errno != EFBIG) _exit(25);
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The sanitizers' allocators report a failed allocation themselves and
// never call the new-handler; ThreadSanitizer's shadow memory does not fit
// under the address-space limit at all.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PAYLOAD_UNDER_SANITIZER 1
#endif
#endif
#if !defined(PAYLOAD_UNDER_SANITIZER) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
// Out of memory: one bare line, and the status of a check that could not
// be made or of a run that wrote no manifest.
TEST(SignalsTest, OutOfMemoryEndsWithItsLineAndStatus) {
  const struct {
    const char* name;
    void (*install)();
    int status;
    const char* line;
  } cases[] = {
      {"check", [] { ExitWhenOutOfMemoryDuringCheck(); }, 2, "Cannot check: out of memory\n"},
      {"run", [] { ExitWhenOutOfMemoryDuringRun("out/\x1b.json"); }, 0,
       "Error writing out/\\x1b.json ; out of memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int status = StatusOfChild([&ends, &c] {
      dup2(ends[1], STDERR_FILENO);
      c.install();
      const struct rlimit limit = {size_t{1} << 30, size_t{1} << 30};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(30);
      // More than the limit allows; the volatile keeps it from being elided.
      char* volatile block = new char[size_t{2} << 30];
      block[0] = 1;
      _exit(31);
    });
    close(ends[1]);
    std::string err;
    char buffer[256];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof(buffer))) > 0;) err.append(buffer, n);
    close(ends[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(err, c.line);
  }
}
#endif

}  // namespace
}  // namespace payload
