// The status line of the built tool, seen from outside: with standard error
// on a pseudo-terminal, the line is drawn while a slow tree is hashed, every
// log line still arrives whole at the start of a line, and the screen is
// clean at the end; with standard error on a pipe, no trace of the line.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr char kBinary[] = PAYLOAD_BINARY;

// Large enough that hashing it outlasts several redraw intervals on any
// machine (sparse, so it costs no disk).
constexpr off_t kSlowFileBytes = off_t{256} << 20;

const std::regex& LogLinePattern() {
  static const std::regex pattern(
      R"(\[\d{4}/\d{6}\.\d{6}:(INFO|WARNING|ERROR|FATAL):[^\]\r\n\x1b]+\(\d+\)\] [^\r\x1b]*)");
  return pattern;
}

const std::regex& StatusPattern() {
  static const std::regex pattern(R"(\d+/\d+ files, [0-9.]+ [KMGTPE]?i?B, )");
  return pattern;
}

// A temporary tree that the run hashes: two slow files, with entries
// between and after them that the tool logs about (a named pipe it will not
// read, and a name that is not UTF-8). Removed at the end.
class StatusLineRun : public testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    root_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
            "/payload_progress_XXXXXX";
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
    MakeSparse("a_slow");
    ASSERT_EQ(mkfifo((root_ + "/b_pipe").c_str(), 0600), 0);
    MakeSmall("c_\xff\xfe");
    MakeSparse("d_slow");
    ASSERT_EQ(mkfifo((root_ + "/e_pipe").c_str(), 0600), 0);
  }

  void TearDown() override {
    nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
          return remove(path);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  void MakeSparse(const std::string& name) {
    const int fd = open((root_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSlowFileBytes), 0);
    close(fd);
  }

  void MakeSmall(const std::string& name) {
    const int fd = open((root_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
  }

  std::string root_;
};

struct ToolRun {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // the wait status
  std::string error_output;
};

// Runs the tool in `directory` with standard error on `error_fd` (closed
// here), reading `read_fd` until every writer has closed it, for at most
// `deadline_seconds`.
ToolRun RunTool(const std::string& directory, int error_fd, int read_fd,
            int deadline_seconds) {
  ToolRun run;
  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || chdir(directory.c_str()) != 0) _exit(126);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(error_fd, STDERR_FILENO);
    execl(kBinary, kBinary, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(error_fd);
  if (child < 0) return run;
  struct timespec start = {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  char buffer[4096];
  for (;;) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left_ms = (start.tv_sec + deadline_seconds - now.tv_sec) * 1000L -
                         (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (left_ms <= 0) break;
    struct pollfd ready = {read_fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left_ms));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t n = read(read_fd, buffer, sizeof(buffer));
    // A pty master reports EIO, a pipe end of file, once the child is gone.
    if (n <= 0) {
      run.finished = true;
      break;
    }
    run.error_output.append(buffer, static_cast<size_t>(n));
  }
  if (!run.finished) kill(child, SIGKILL);
  waitpid(child, &run.status, 0);
  return run;
}

// What a terminal shows after `output`: the rows that a newline finished,
// and the row the cursor is on. Understands what the tool may send: text,
// "\r", "\n" and the erase to the end of the row, "\x1b[K"; anything else is
// reported in `unknown`.
struct Screen {
  std::vector<std::string> rows;
  std::string current;
  std::string unknown;
};

Screen Replay(const std::string& output) {
  Screen screen;
  size_t column = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen.rows.push_back(screen.current);
      screen.current.clear();
      column = 0;
    } else if (output.compare(i, 3, "\x1b[K") == 0) {
      screen.current.resize(column);
      i += 2;
    } else if (c == '\x1b' || static_cast<unsigned char>(c) < 0x20) {
      screen.unknown += c;
    } else {
      if (column < screen.current.size()) {
        screen.current[column] = c;
      } else {
        screen.current.append(column - screen.current.size(), ' ');
        screen.current += c;
      }
      ++column;
    }
  }
  return screen;
}

TEST_F(StatusLineRun, OnATerminalTheLineNeverMixesWithLogLines) {
  int master = -1;
  int slave = -1;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 100;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  const ToolRun run = RunTool(root_, slave, master, 120);
  close(master);
  ASSERT_TRUE(run.finished) << "no end within the deadline";
  ASSERT_TRUE(WIFEXITED(run.status)) << run.error_output;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.error_output;

  const std::string& out = run.error_output;
  EXPECT_TRUE(std::regex_search(out, StatusPattern()))
      << "the status line was never drawn:\n" << out;

  // Each log line arrives in one piece: from its "[" to its line end there
  // is no carriage return or escape, and just before it the row is empty.
  size_t log_lines = 0;
  for (size_t at = out.find("["); at != std::string::npos; at = out.find("[", at + 1)) {
    if (at > 0 && out[at - 1] == '\x1b') continue;  // the erase sequence
    ++log_lines;
    const size_t end = out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unfinished line at " << at;
    const std::string line = out.substr(at, end - at);
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_match(line, LogLinePattern()));
    const bool at_row_start = at == 0 || out.compare(at - 1, 1, "\n") == 0 ||
                              (at >= 4 && out.compare(at - 4, 4, "\r\x1b[K") == 0);
    EXPECT_TRUE(at_row_start) << "after: " << out.substr(at < 40 ? 0 : at - 40, 40);
  }
  EXPECT_GE(log_lines, 1u) << "the tree should have made the tool log:\n" << out;

  // What the user sees afterwards: the log lines whole, no status text left
  // among them, and the cursor on an empty row.
  const Screen screen = Replay(out);
  EXPECT_EQ(screen.unknown, "");
  EXPECT_EQ(screen.rows.size(), log_lines);
  for (const std::string& row : screen.rows) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(std::regex_match(row, LogLinePattern()));
    EXPECT_FALSE(std::regex_search(row, StatusPattern()));
  }
  EXPECT_EQ(screen.current, "") << "the terminal was left with this row";
}

TEST_F(StatusLineRun, OnAPipeNoTraceOfTheLine) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const ToolRun run = RunTool(root_, fds[1], fds[0], 120);
  close(fds[0]);
  ASSERT_TRUE(run.finished) << "no end within the deadline";
  ASSERT_TRUE(WIFEXITED(run.status)) << run.error_output;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.error_output;

  const std::string& out = run.error_output;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_FALSE(std::regex_search(out, StatusPattern())) << out;
  // The log lines themselves still come, each whole on its own line.
  size_t lines = 0;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unfinished line: " << out.substr(at);
    const std::string line = out.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(line, LogLinePattern())) << line;
    ++lines;
    at = end + 1;
  }
  EXPECT_GE(lines, 1u);
}

}  // namespace
