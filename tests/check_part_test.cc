// End-to-end checks of parts of a tree (`payload --check PATH...`) and of
// the NUL-terminated report (-z): only what is at or below the paths named
// is opened, read, reported and counted, a change elsewhere is not seen,
// and the report is the same on one thread and on eight; -z gives back
// every name as its bytes, whatever they hold.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_harness.h"

namespace {

using run_harness::LogEntry;
using run_harness::RunOptions;
using run_harness::RunResult;

std::string Summary(int recorded, int changed, int missing, int added, int unreadable = 0) {
  return "files checked: " + std::to_string(recorded) + ", changed: " + std::to_string(changed) +
         ", missing: " + std::to_string(missing) + ", added: " + std::to_string(added) +
         ", unreadable: " + std::to_string(unreadable);
}

// The records of a -z report, each without its NUL; a last record without
// one is returned with "<unterminated>" in front, so that a test sees it.
std::vector<std::string> NulRecords(const std::string& report) {
  std::vector<std::string> records;
  size_t start = 0;
  while (start < report.size()) {
    const size_t end = report.find('\0', start);
    if (end == std::string::npos) {
      records.push_back("<unterminated>" + report.substr(start));
      break;
    }
    records.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

class CheckPartTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty()) << "no temporary directory";
    // "sub-x" and "sub.txt" sort between "sub" and "sub/...": a part must
    // not take them in.
    for (const char* name : {"a.txt", "sub/c", "sub/dir/b", "sub/dir/deep/d", "sub-x", "sub.txt",
                             "other/o", "other/deep/p"}) {
      ASSERT_TRUE(tree_.WriteFile(name, std::string("content of ") + name));
    }
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(tree_.WriteFile("sub/many/f" + std::to_string(i), std::to_string(i)));
    }
  }

  RunResult Run(const std::vector<std::string>& arguments, RunOptions options = RunOptions()) {
    options.arguments = arguments;
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, tree_.path(), options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the tool did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  // Changes inside sub/ and outside it.
  void ChangeInsideAndOutside() {
    ASSERT_TRUE(tree_.WriteFile("sub/c", "changed"));
    ASSERT_EQ(unlink(tree_.Abs("sub/dir/b").c_str()), 0);
    ASSERT_TRUE(tree_.WriteFile("sub/dir/deep/new", "new"));
    ASSERT_TRUE(tree_.WriteFile("sub/many/f7", "changed"));
    ASSERT_TRUE(tree_.WriteFile("a.txt", "changed"));
    ASSERT_TRUE(tree_.WriteFile("sub-x", "changed"));
    ASSERT_TRUE(tree_.WriteFile("sub.txt", "changed"));
    ASSERT_EQ(unlink(tree_.Abs("other/o").c_str()), 0);
    ASSERT_TRUE(tree_.WriteFile("other/added", "added"));
    ASSERT_TRUE(tree_.WriteFile("outside-new", "added"));
  }

  run_harness::TempTree tree_;
};

// The same parts, written in every way that names them, give the same
// report on one thread and on eight: the changes below them, in path order,
// and nothing of the changes beside them.
TEST_F(CheckPartTest, OnlyChangesInsideThePartsAreReported) {
  ASSERT_EQ(Run({}).exit_status, 1);
  ChangeInsideAndOutside();
  const std::string sub_report =
      "changed sub/c\nmissing sub/dir/b\nadded sub/dir/deep/new\n"
      "changed sub/many/f7\n" +
      Summary(303, 2, 1, 1) + "\n";
  const struct {
    std::vector<std::string> parts;
    int exit_status;
    std::string report;
  } cases[] = {
      {{"sub"}, 1, sub_report},
      {{"./sub/"}, 1, sub_report},
      {{"sub//.", "sub/dir"}, 1, sub_report},
      {{tree_.Abs("sub")}, 1, sub_report},
      {{"x/../sub"}, 1, sub_report},
      {{"sub/dir"}, 1, "missing sub/dir/b\nadded sub/dir/deep/new\n" + Summary(2, 0, 1, 1) + "\n"},
      // A file alone, and a file and a directory in any order.
      {{"sub/c"}, 1, "changed sub/c\n" + Summary(1, 1, 0, 0) + "\n"},
      {{"sub/dir/deep", "sub/c"},
       1,
       "changed sub/c\nadded sub/dir/deep/new\n" + Summary(2, 1, 0, 1) + "\n"},
      // A part that is missing from the tree, or that is new to it.
      {{"other/o"}, 1, "missing other/o\n" + Summary(1, 0, 1, 0) + "\n"},
      {{"outside-new"}, 1, "added outside-new\n" + Summary(0, 0, 0, 1) + "\n"},
      // Nothing changed there.
      {{"other/deep", "sub/many/f8"}, 0, Summary(2, 0, 0, 0) + "\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& part : c.parts) trace += "[" + part + "] ";
    SCOPED_TRACE(trace);
    std::string first_report;
    for (const char* jobs : {"-j1", "-j8"}) {
      SCOPED_TRACE(jobs);
      std::vector<std::string> arguments = {"--check", jobs};
      arguments.insert(arguments.end(), c.parts.begin(), c.parts.end());
      const RunResult result = Run(arguments);
      EXPECT_EQ(result.exit_status, c.exit_status) << result.standard_error;
      EXPECT_EQ(result.standard_output, c.report);
      EXPECT_EQ(result.standard_error, "");
    }
  }
  // The whole tree, for contrast, sees every change.
  const RunResult whole = Run({"--check", "."});
  EXPECT_EQ(whole.exit_status, 1);
  EXPECT_EQ(whole.standard_output.substr(whole.standard_output.rfind("files checked")),
            Summary(308, 5, 2, 3) + "\n")
      << whole.standard_output;
}

// Beside the parts, nothing is opened: not the other directories, not the
// files of the directory on the way. The witness is first shown to see an
// open of each kind.
TEST_F(CheckPartTest, NothingBesideThePartsIsOpened) {
  ASSERT_EQ(Run({}).exit_status, 1);
  const std::string top = tree_.path();
  ASSERT_TRUE(run_harness::SeesOpenOf(top, tree_.Abs("other"), "other"));
  ASSERT_TRUE(run_harness::SeesOpenOf(top, tree_.Abs("a.txt"), "a.txt"));
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    std::set<std::string> opened;
    ASSERT_TRUE(run_harness::NamesOpenedDuring(top, &opened, [&] {
      const RunResult result = Run({"--check", jobs, "sub/dir"});
      EXPECT_EQ(result.exit_status, 0) << result.standard_error;
      EXPECT_EQ(result.standard_output, Summary(2, 0, 0, 0) + "\n");
    }));
    // The manifest is read and the way to the part is taken; that is all.
    EXPECT_EQ(opened, (std::set<std::string>{"payload.json", "sub"})) << opened.size();
    std::set<std::string> opened_in_sub;
    ASSERT_TRUE(run_harness::NamesOpenedDuring(tree_.Abs("sub"), &opened_in_sub, [&] {
      EXPECT_EQ(Run({"--check", jobs, "sub/dir"}).exit_status, 0);
    }));
    EXPECT_EQ(opened_in_sub, (std::set<std::string>{"dir"}));
  }
}

// A part outside the tree is a usage error, one inside it but in neither
// the tree nor the manifest cannot be checked: a mistyped path would
// otherwise pass as a match.
TEST_F(CheckPartTest, PartsThatNameNothingOrLeaveTheTreeAreRefused) {
  ASSERT_EQ(Run({}).exit_status, 1);
  const RunResult outside = Run({"--check", "sub", "../x"});
  EXPECT_EQ(outside.exit_status, 2);
  EXPECT_EQ(outside.standard_output, "");
  EXPECT_EQ(outside.standard_error,
            "payload: path outside the directory checked: ../x\nTry 'payload --help'.\n");
  const RunResult absolute = Run({"--check", "/etc/passwd"});
  EXPECT_EQ(absolute.exit_status, 2);
  EXPECT_EQ(absolute.standard_error,
            "payload: path outside the directory checked: /etc/passwd\nTry 'payload --help'.\n");
  const RunResult run = Run({"sub"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.standard_error, "payload: unexpected operand: sub\nTry 'payload --help'.\n");

  const RunResult unknown = Run({"--check", "sub", "sub/nosuch"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.standard_output, "");
  const std::vector<LogEntry> log = run_harness::ParseLogLines(unknown.standard_error);
  ASSERT_EQ(log.size(), 1u) << unknown.standard_error;
  EXPECT_EQ(log[0].severity, "ERROR");
  EXPECT_EQ(log[0].message, "Cannot check: sub/nosuch is neither in the tree nor in the manifest");
  // An empty directory is in the tree: nothing to check there is a match.
  ASSERT_TRUE(tree_.MakeDir("empty"));
  const RunResult empty = Run({"--check", "empty"});
  EXPECT_EQ(empty.exit_status, 0) << empty.standard_error;
  EXPECT_EQ(empty.standard_output, Summary(0, 0, 0, 0) + "\n");
}

// A part that the excludes leave out, it or a directory on its way, would
// be walked and looked up as nothing, and pass whatever changed there: it
// is refused as a part that names nothing is, with one line and status 2,
// before anything is walked. A part beside what is left out is checked.
TEST_F(CheckPartTest, APartThatTheExcludesLeaveOutIsRefused) {
  ASSERT_EQ(Run({}).exit_status, 1);
  ASSERT_TRUE(tree_.WriteFile("sub/c", "changed"));
  ASSERT_TRUE(tree_.WriteFile("sub/dir/b", "changed"));
  const struct {
    std::vector<std::string> arguments;
    std::string refused;  // the part the message names
  } cases[] = {
      {{"--exclude=c", "sub/c"}, "sub/c"},
      {{"--exclude=*.txt", "./sub.txt"}, "sub.txt"},
      {{"--exclude=dir", "sub/dir/b"}, "sub/dir/b"},
      {{"--exclude=sub/dir", "sub/dir/deep"}, "sub/dir/deep"},
      {{"--exclude=sub", "other", "sub/c"}, "sub/c"},
      {{"--exclude=c", "sub/nosuch/c"}, "sub/nosuch/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> arguments = {"--check"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    for (const char* jobs : {"-j1", "-j8"}) {
      arguments.push_back(jobs);
      const RunResult result = Run(arguments);
      arguments.pop_back();
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.standard_output, "");
      const std::vector<LogEntry> log = run_harness::ParseLogLines(result.standard_error);
      ASSERT_EQ(log.size(), 1u) << result.standard_error;
      EXPECT_EQ(log[0].severity, "ERROR");
      EXPECT_EQ(log[0].message, "Cannot check: " + c.refused + " is left out by an exclude pattern");
    }
  }
  // The same excludes leave the part beside them to be checked.
  const RunResult beside = Run({"--check", "--exclude=c", "sub/dir"});
  EXPECT_EQ(beside.exit_status, 1) << beside.standard_error;
  EXPECT_EQ(beside.standard_output.substr(0, beside.standard_output.find('\n')),
            "changed sub/dir/b");
}

// -z: each record ends in NUL and holds the name as its bytes; parsed back,
// the names are exactly those on disk (a line feed, a backslash, an escape,
// bytes that are not UTF-8), and a missing file's is the manifest's text.
TEST_F(CheckPartTest, NulRecordsGiveBackTheExactNames) {
  const std::string newline = "odd/new\nline";
  const std::string backslash = "odd/back\\slash";
  const std::string not_utf8 = "odd/bad\xff\xfe";
  const std::string escape = "odd/esc\x1b[2J";
  for (const std::string& name : {newline, backslash, not_utf8, escape}) {
    ASSERT_TRUE(tree_.WriteFile(name, "before"));
  }
  ASSERT_EQ(Run({}).exit_status, 1);
  ASSERT_TRUE(tree_.WriteFile(not_utf8, "after"));
  ASSERT_TRUE(tree_.WriteFile(escape, "after"));
  ASSERT_EQ(unlink(tree_.Abs(newline).c_str()), 0);
  const std::string added = "odd/added\n\xc3(\\";
  ASSERT_TRUE(tree_.WriteFile(added, "new"));
  ASSERT_TRUE(tree_.WriteFile("sub/c", "changed outside odd/"));

  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    const RunResult result = Run({"--check", "-z", jobs, "odd"});
    EXPECT_EQ(result.exit_status, 1);
    // The names in byte order, as the lines would be.
    EXPECT_EQ(
        NulRecords(result.standard_output),
        (std::vector<std::string>{"added " + added, "changed " + not_utf8, "changed " + escape,
                                  "missing " + newline, Summary(4, 2, 1, 1)}));
    EXPECT_EQ(result.standard_output.back(), '\0');
    // The warnings of the walk stay on standard error, as log lines.
    for (const LogEntry& entry : run_harness::ParseLogLines(result.standard_error)) {
      EXPECT_EQ(entry.severity, "WARNING") << entry.message;
    }
  }
  // A part named by bytes that are not UTF-8 is one on disk.
  const RunResult one = Run({"--check", "--null", not_utf8});
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_EQ(NulRecords(one.standard_output),
            (std::vector<std::string>{"changed " + not_utf8, Summary(1, 1, 0, 0)}));
  // Without -z the same names are shown escaped, one to a line.
  const RunResult lines = Run({"--check", "odd"});
  EXPECT_EQ(lines.standard_output,
            "added odd/added\\x0a\\xc3(\\\nchanged odd/bad\\xff\\xfe\nchanged odd/esc\\x1b[2J\n"
            "missing odd/new\\x0aline\n" +
                Summary(4, 2, 1, 1) + "\n");
}

}  // namespace
