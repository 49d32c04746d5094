#include "logging/system_log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "logging/checks.h"
#include "logging/debugger_test_helper.h"
#include "logging/read_fd_for_testing.h"
#include "logging/system_log_test_helper.h"

namespace logging {
namespace {

// In the child: where the test delivery writes each record, fields separated
// by '\x1f'.
int record_fd = -1;
void WriteRecordToParent(const std::string& facility, const SystemLogRecord& record) {
  const std::string text =
      facility + '\x1f' + record.read_uid + '\x1f' + record.level + '\x1f' + record.message;
  ssize_t ignored = write(record_fd, text.data(), text.size());
  (void)ignored;
}

enum class Stderr { kRegularFile, kPipe, kNullDevice, kClosed, kTerminal };

struct ChildRun {
  int status = -1;
  std::string record;       // what reached the system-log delivery
  std::string stderr_text;  // what reached standard error, when readable
};

// Runs `statement` in a forked child whose standard error is `target`, with
// the system-log delivery replaced by a pipe back to this process.
// `terminal_fd` is the pseudo-terminal's controlling side, for kTerminal.
ChildRun RunInChild(Stderr target, void (*statement)(), int terminal_fd = -1) {
  ChildRun run;
  int records[2];
  int err_pipe[2] = {-1, -1};
  if (pipe(records) != 0) return run;
  char file_name[] = "/tmp/system_log_test_XXXXXX";
  int err_file = -1;
  if (target == Stderr::kRegularFile) {
    err_file = mkstemp(file_name);
    unlink(file_name);
  }
  if (target == Stderr::kPipe && pipe(err_pipe) != 0) return run;
  fflush(stderr);

  const pid_t pid = fork();
  if (pid == 0) {
    close(records[0]);
    record_fd = records[1];
    SetSystemLogDeliveryForTesting(&WriteRecordToParent);
    ResetDebuggerCacheForTesting();
    int err = -1;
    switch (target) {
      case Stderr::kRegularFile:
        err = err_file;
        break;
      case Stderr::kPipe:
        close(err_pipe[0]);
        err = err_pipe[1];
        break;
      case Stderr::kNullDevice:
        err = open("/dev/null", O_WRONLY);
        break;
      case Stderr::kTerminal:
        err = open(ptsname(terminal_fd), O_WRONLY | O_NOCTTY);
        break;
      case Stderr::kClosed:
        break;
    }
    if (target == Stderr::kClosed) {
      close(STDERR_FILENO);
    } else if (err < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(99);
    }
    statement();
    _exit(0);
  }
  close(records[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  run.record = ReadFdForTesting(records[0]);
  if (err_pipe[0] >= 0) run.stderr_text = ReadFdForTesting(err_pipe[0]);
  waitpid(pid, &run.status, 0);
  if (err_file >= 0) run.stderr_text = ReadFdForTesting(err_file);
  if (terminal_fd >= 0) run.stderr_text = ReadFdForTesting(terminal_fd);
  close(records[0]);
  if (err_pipe[0] >= 0) close(err_pipe[0]);
  if (err_file >= 0) close(err_file);
  return run;
}

void LogInfo() { LOG(INFO) << "routed"; }
void LogWarning() { LOG(WARNING) << "routed"; }
void LogError() { LOG(ERROR) << "routed"; }
void FailCheck() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  ENSURE(1 + 1 == 3) << "routed";
}

std::string LinePattern(const char* severity, const char* message) {
  return std::string(R"(\[\d{4}/\d{6}\.\d{6}:)") + severity + R"(:system_log_test\.cc\(\d+\)\] )" +
         message;
}

bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(SystemLogRoutingTest, OnlyTheNullDeviceOrAnUnknownStderrReachesTheLog) {
  struct Case {
    const char* name;
    Stderr target;
    void (*statement)();
    const char* severity;
    const char* level;  // null: the line must not reach the system log
    const char* message_pattern;
  };
  const Case cases[] = {
      {"regular file", Stderr::kRegularFile, &LogError, "ERROR", nullptr, "routed\n"},
      {"pipe", Stderr::kPipe, &LogWarning, "WARNING", nullptr, "routed\n"},
      {"null device, info", Stderr::kNullDevice, &LogInfo, "INFO", "6", "routed\n"},
      {"null device, warning", Stderr::kNullDevice, &LogWarning, "WARNING", "4", "routed\n"},
      {"null device, error", Stderr::kNullDevice, &LogError, "ERROR", "3", "routed\n"},
      {"closed", Stderr::kClosed, &LogError, "ERROR", "3", "routed\n"},
      // The whole finished text, stack dump and empty last line included.
      {"null device, failed check", Stderr::kNullDevice, &FailCheck, "FATAL", "2",
       R"(Check failed: 1 \+ 1 == 3\. routed\n([^\n]*\n)+\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = RunInChild(c.target, c.statement);
    const std::regex line(LinePattern(c.severity, c.message_pattern));
    if (c.statement == &FailCheck) {
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTRAP) << run.status;
    } else {
      EXPECT_TRUE(ExitedCleanly(run.status)) << run.status;
    }
    if (c.level == nullptr) {
      EXPECT_EQ(run.record, "");
      EXPECT_TRUE(std::regex_match(run.stderr_text, line)) << run.stderr_text;
      continue;
    }
    // Sent under the program's name, this test's here, "payload" for the tool.
    const std::string prefix = std::string(program_invocation_short_name) + '\x1f' +
                               std::to_string(geteuid()) + '\x1f' + c.level + '\x1f';
    ASSERT_EQ(run.record.substr(0, prefix.size()), prefix) << run.record;
    EXPECT_TRUE(std::regex_match(run.record.substr(prefix.size()), line)) << run.record;
  }
}

TEST(SystemLogRoutingTest, TerminalGetsStandardErrorOnly) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    if (terminal >= 0) close(terminal);
    GTEST_SKIP() << "no pseudo-terminal available; terminal routing not run";
  }
  // The terminal side must not block the read once the child is gone.
  fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
  const ChildRun run = RunInChild(Stderr::kTerminal, &LogError, terminal);
  close(terminal);
  EXPECT_TRUE(ExitedCleanly(run.status)) << run.status;
  EXPECT_EQ(run.record, "");
  // The terminal turns "\n" into "\r\n" on output.
  EXPECT_TRUE(std::regex_match(run.stderr_text, std::regex(LinePattern("ERROR", "routed\r\n"))))
      << run.stderr_text;
}

TEST(SystemLogRecordTest, CarriesUidLevelAndTheWholeText) {
  struct Case {
    LogSeverity severity;
    int uid;
    const char* read_uid;
    const char* level;
  };
  constexpr Case kCases[] = {
      {INFO, 0, "0", "6"},
      {WARNING, 65534, "65534", "4"},
      {ERROR, -2, "-2", "3"},
      {FATAL, -2147483647 - 1, "-2147483648", "2"},
  };
  const std::string text = "[0105/070809.000010:ERROR:a(1)] x\n\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.read_uid);
    const SystemLogRecord record = MakeSystemLogRecord(c.severity, c.uid, text);
    EXPECT_EQ(record.read_uid, c.read_uid);
    EXPECT_EQ(record.level, c.level);
    EXPECT_EQ(record.message, text);
  }
}

TEST(SystemLogRecordTest, FacilityIsTheBundleIdentifierOrTheDefault) {
  EXPECT_EQ(SystemLogFacility(""), "com.apple.console");
  EXPECT_EQ(SystemLogFacility("org.example.payload"), "org.example.payload");
  // Linux has no bundles: the program's own name stands in for one, so the
  // tool logs as "payload" and this test as the name it was started under.
  EXPECT_EQ(MainBundleIdentifier(), program_invocation_short_name);
  EXPECT_EQ(SystemLogFacility(MainBundleIdentifier()), "logging_test");
}

// A message full of conversions must reach syslog as text: used as a format
// it would read arguments that are not there.
TEST(SystemLogDeliveryTest, MessageIsNeverAFormat) {
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    DeliverSystemLogRecord(kDefaultSystemLogFacility,
                           SystemLogRecord{"0", "3", "%s%s%s%s%s%s%n%n%n\n"});
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(ExitedCleanly(status)) << status;
}

}  // namespace
}  // namespace logging
