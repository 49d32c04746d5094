// The status line of the built tool, seen from outside, for a run and for a
// check. The tool's clock is made to leap a second at every reading (the
// preloaded advancing_clock), so the line is drawn at every call whatever
// the machine's speed, and nothing here waits on time. With the tool's
// output on a pseudo-terminal the line is drawn, every log line still
// arrives whole at the start of a row, and the screen is left as the same
// command leaves a pipe, only with its lines; with the output on a pipe
// there is no trace of the line. How the line redraws over time is tested
// with a fake clock in tools/payload/progress_line_test.cc.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/run_harness.h"

namespace {

using run_harness::RunOptions;
using run_harness::RunResult;

const std::regex& LogLinePattern() {
  static const std::regex pattern(
      R"(\[\d{4}/\d{6}\.\d{6}:(INFO|WARNING|ERROR|FATAL):[^\]\r\n\x1b]+\(\d+\)\] [^\r\x1b]*)");
  return pattern;
}

const std::regex& StatusPattern() {
  const std::string bytes = R"([0-9.]+ [KMGTPE]?i?B)";
  static const std::regex pattern(R"(\d+/\d+ files, )" + bytes + " of " + bytes + R"( \(\d+%\), )" +
                                  bytes + R"(/s(, [0-9.]+ [a-z0-9 ]+ left)?)");
  return pattern;
}

const std::regex& ListingPattern() {
  static const std::regex pattern(R"(\r\d+ entr(y|ies) found\x1b\[K)");
  return pattern;
}

// The text of `output` cut into lines at "\n"; an unfinished last line is
// kept as it is.
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A log line with its prefix (which holds the time) taken off.
std::string MessageOf(const std::string& line) {
  const size_t start = line.find(")] ");
  return start == std::string::npos ? "no log line: " + line : line.substr(start + 3);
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

struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  // The row a run leaves on a terminal, up to the time it took; none for a
  // check, whose report says it all.
  const char* summary_start;
};

// The tree holds three files and two pipes, and the manifest of SetUp's run.
const CommandCase kCommandCases[] = {
    {"a run", {}, 1, "4 files recorded, 261 KiB, 2 entries could not be read, in "},
    {"a check", {"--check"}, 1, nullptr},  // the pipes, never hashed, are differences
    // One thread hashes each file as the output reaches it (the default
    // uses one per processor).
    {"a run on one thread",
     {"-j", "1"},
     1,
     "4 files recorded, 261 KiB, 2 entries could not be read, in "},
    {"a check on one thread", {"--check", "-j1"}, 1, nullptr},
    // Hashed on several threads, the line is still told from one.
    {"a run on four threads",
     {"-j", "4"},
     1,
     "4 files recorded, 261 KiB, 2 entries could not be read, in "},
    {"a check on four threads", {"--check", "--jobs=4"}, 1, nullptr},
};

// A tree with entries between and after its files that the tool logs
// about (named pipes it will not read, a name that is not UTF-8), and a
// manifest of it for the check.
class StatusLineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty()) << "no temporary directory";
    ASSERT_TRUE(tree_.WriteFile("a_file", std::string(3 * 65536 + 5, 'a')));
    ASSERT_TRUE(tree_.MakeFifo("b_pipe"));
    ASSERT_TRUE(tree_.WriteFile("c_\xff\xfe", "abc"));
    ASSERT_TRUE(tree_.WriteFile("d_file", std::string(70000, 'd')));
    ASSERT_TRUE(tree_.MakeFifo("e_pipe"));
    const RunResult record = Run({}, RunOptions());
    ASSERT_EQ(record.exit_status, 1) << record.standard_error;
  }

  RunResult Run(const std::vector<std::string>& arguments, RunOptions options) {
    options.arguments = arguments;
    options.environment = {"LD_PRELOAD=" ADVANCING_CLOCK};
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, tree_.path(), options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the tool did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  run_harness::TempTree tree_;
};

TEST_F(StatusLineTest, OnAPipeNoTraceOfTheLine) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    const RunResult result = Run(c.arguments, RunOptions());
    EXPECT_EQ(result.exit_status, c.exit_status) << result.standard_error;
    const std::string& out = result.standard_error;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_FALSE(std::regex_search(out, StatusPattern())) << out;
    EXPECT_FALSE(std::regex_search(result.standard_output, StatusPattern()));
    EXPECT_EQ(out.find("entries found"), std::string::npos) << out;
    EXPECT_EQ(out.find("files recorded"), std::string::npos) << out;
    // The log lines themselves still come, each whole on its own line.
    ASSERT_FALSE(out.empty()) << "the tree should have made the tool log";
    EXPECT_EQ(out.back(), '\n') << "an unfinished line";
    for (const std::string& line : Lines(out)) {
      EXPECT_TRUE(std::regex_match(line, LogLinePattern())) << line;
    }
  }
}

TEST_F(StatusLineTest, OnATerminalTheLineIsDrawnNeverMixesWithLogLinesAndIsErased) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    // What the same command writes when nothing is a terminal: the lines
    // the screen must hold at the end, and nothing more.
    const RunResult piped = Run(c.arguments, RunOptions());
    std::vector<std::string> expected_rows;
    for (const std::string& line : Lines(piped.standard_error)) {
      expected_rows.push_back(MessageOf(line));
    }
    ASSERT_FALSE(expected_rows.empty()) << "the tree should have made the tool log";
    const size_t log_lines = expected_rows.size();
    for (const std::string& line : Lines(piped.standard_output)) expected_rows.push_back(line);

    RunOptions options;
    options.terminal_columns = 100;
    const RunResult result = Run(c.arguments, options);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.standard_error;
    const std::string& out = result.standard_error;
    EXPECT_TRUE(std::regex_search(out, StatusPattern())) << "the status line was never drawn:\n"
                                                         << out;
    EXPECT_TRUE(std::regex_search(out, ListingPattern())) << "the listing was never counted:\n"
                                                          << out;

    // Each log line arrives in one piece: from its "[" to its line end there
    // is no carriage return or escape, and just before it the row is empty.
    size_t seen_log_lines = 0;
    for (size_t at = out.find('['); at != std::string::npos; at = out.find('[', at + 1)) {
      if (at > 0 && out[at - 1] == '\x1b') continue;  // an erase sequence
      ++seen_log_lines;
      const size_t end = out.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "unfinished line at " << at;
      const std::string line = out.substr(at, end - at);
      SCOPED_TRACE(line);
      EXPECT_TRUE(std::regex_match(line, LogLinePattern()));
      const bool at_row_start = at == 0 || out.compare(at - 1, 1, "\n") == 0 ||
                                (at >= 4 && out.compare(at - 4, 4, "\r\x1b[K") == 0);
      EXPECT_TRUE(at_row_start) << "after: " << out.substr(at < 40 ? 0 : at - 40, 40);
    }
    EXPECT_EQ(seen_log_lines, log_lines) << out;

    // What the user sees afterwards: the log lines whole, then the report
    // of a check, no status text left among them, the cursor on an empty row.
    const Screen screen = Replay(out);
    EXPECT_EQ(screen.unknown, "");
    std::vector<std::string> rows;
    std::vector<std::string> screen_rows = screen.rows;
    if (c.summary_start != nullptr) {
      ASSERT_FALSE(screen_rows.empty());
      const std::string summary = screen_rows.back();
      screen_rows.pop_back();
      EXPECT_EQ(summary.substr(0, strlen(c.summary_start)), c.summary_start);
      EXPECT_TRUE(std::regex_match(summary.substr(strlen(c.summary_start)),
                                   std::regex(R"([0-9.]+ s|\d+ min \d\d s)")))
          << summary;
    }
    for (size_t i = 0; i < screen_rows.size(); ++i) {
      const std::string& row = screen_rows[i];
      if (i < log_lines) {
        EXPECT_TRUE(std::regex_match(row, LogLinePattern())) << row;
        rows.push_back(MessageOf(row));
      } else {
        rows.push_back(row);
      }
    }
    EXPECT_EQ(rows, expected_rows);
    EXPECT_EQ(screen.current, "") << "the terminal was left with this row";
  }
}

TEST_F(StatusLineTest, NoSummaryWhenTheManifestWasNotWritten) {
  RunOptions options;
  options.terminal_columns = 100;
  // The manifest's directory cannot be made below a file.
  const RunResult failed = Run({"-m", "a_file/payload.json"}, options);
  EXPECT_EQ(failed.exit_status, 0) << failed.standard_error;
  EXPECT_EQ(failed.standard_error.find("recorded,"), std::string::npos) << failed.standard_error;
  // The positive control: the same run with a place for the manifest.
  const RunResult written = Run({"-m", "out/payload.json"}, options);
  EXPECT_EQ(written.exit_status, 1) << written.standard_error;
  EXPECT_NE(written.standard_error.find("files recorded,"), std::string::npos)
      << written.standard_error;
}

}  // namespace
