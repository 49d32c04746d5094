// End-to-end tests of the built tool's command line: every usage error
// exits 2 in both modes with nothing walked or written, and -C, -m, -j and
// -q do what they say on real trees: a tree recorded without a byte written
// into it and checked from elsewhere, a check from a subdirectory, a
// relative manifest taken from where the command started.
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "tests/run_harness.h"

namespace {

using run_harness::ExpectedManifest;
using run_harness::LogEntry;
using run_harness::RunOptions;
using run_harness::RunResult;

std::string Summary(int recorded, int changed, int missing, int added) {
  return "files checked: " + std::to_string(recorded) + ", changed: " + std::to_string(changed) +
         ", missing: " + std::to_string(missing) + ", added: " + std::to_string(added) +
         ", unreadable: 0\n";
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty()) << "no temporary directory";
    ASSERT_TRUE(tree_.WriteFile("data/a.txt", "abc"));
    ASSERT_TRUE(tree_.WriteFile("data/sub/b.bin", std::string(5000, 'b')));
    ASSERT_TRUE(tree_.MakeDir("out"));
    ASSERT_TRUE(tree_.MakeDir("elsewhere"));
  }

  RunResult RunIn(const std::string& relative_directory, const std::vector<std::string>& arguments,
                  RunOptions options = RunOptions()) {
    options.arguments = arguments;
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, tree_.Abs(relative_directory), options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the tool did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  // The modification time of a directory: what any write into it changes.
  struct timespec ModifiedTime(const std::string& relative_directory) const {
    struct stat status = {};
    EXPECT_EQ(stat(tree_.Abs(relative_directory).c_str(), &status), 0);
    return status.st_mtim;
  }

  // The manifest of data/ as a run records it.
  static std::string DataManifest() {
    return ExpectedManifest({{"a.txt", "abc"}, {"sub/b.bin", std::string(5000, 'b')}});
  }

  std::string Read(const std::string& relative) const {
    std::string text;
    EXPECT_TRUE(tree_.ReadFile(relative, &text)) << relative;
    return text;
  }
  bool Exists(const std::string& relative) const {
    struct stat status;
    return lstat(tree_.Abs(relative).c_str(), &status) == 0;
  }

  run_harness::TempTree tree_;
};

struct UsageCase {
  std::vector<std::string> arguments;
  const char* error_line;
  // Refused in a run only: with --check the command line means something.
  bool run_only = false;
};

// Each case is run as it is and, where --check is not already part of it
// and may be added, once more with --check in front: a refused command
// line exits 2 whichever mode it asked for. Standard error holds the one
// line that says what was wrong and the pointer to --help, nothing else.
TEST_F(CommandLineTest, EveryUsageErrorExitsTwoWithNothingWalkedOrWritten) {
  const UsageCase cases[] = {
      {{"--bogus"}, "payload: unknown option: --bogus"},
      {{"-y"}, "payload: unknown option: -y"},
      {{"--excl=x"},
       "payload: option '--excl' is ambiguous; possibilities: '--exclude' '--exclude-from'"},
      {{"."}, "payload: unexpected operand: .", true},
      {{"--", "-C"}, "payload: unexpected operand: -C", true},
      {{"data", "-m", "-"}, "payload: unexpected operand: data", true},
      {{"-z"}, "payload: -z (--null) is for --check only", true},
      {{"--check", ".."}, "payload: path outside the directory checked: .."},
      {{"--check", "-C", "data", "sub/../../a.txt"},
       "payload: path outside the directory checked: sub/../../a.txt"},
      {{"--check", "/"}, "payload: path outside the directory checked: /"},
      {{"--check", "-C", "data", "/tmp"}, "payload: path outside the directory checked: /tmp"},
      {{"--check", ""}, "payload: an empty path given to --check"},
      {{"-C"}, "payload: option needs a value: -C"},
      {{"--manifest"}, "payload: option needs a value: --manifest"},
      {{"-j", "abc"}, "payload: not a number of threads from 0 to 1024: abc"},
      {{"-j", "-1"}, "payload: not a number of threads from 0 to 1024: -1"},
      {{"--jobs=99999999999"}, "payload: not a number of threads from 0 to 1024: 99999999999"},
      {{"-C", "data", "--directory", "data"}, "payload: option given twice: --directory"},
      {{"-m", "x", "-m", "y"}, "payload: option given twice: -m"},
      {{"-C", "no-such-dir"},
       "payload: cannot enter the directory no-such-dir: No such file or directory"},
      {{"-C", "data/a.txt"}, "payload: cannot enter the directory data/a.txt: Not a directory"},
      {{"-C", "bad\x1b"},
       "payload: cannot enter the directory bad\\x1b: No such file or directory"},
      {{"--quiet"}, "payload: -q (--quiet) is for --check only"},
      {{"--check=now"}, "payload: option takes no value: --check=now"},
      {{"--version", "-j1"}, "payload: --help and --version take no other option"},
      // The walk options: read before anything is entered or written.
      {{"--exclude=build/"}, "payload: an exclude pattern ends in /: --exclude=build/"},
      {{"--exclude-from", "no-such-file"},
       "payload: cannot read the exclude file no-such-file: No such file or directory"},
      {{"-C", "data", "--exclude-from=data"},
       "payload: cannot read the exclude file data: Is a directory"},
  };
  const std::vector<std::string> names_before = tree_.ListNames();
  const struct timespec top_before = ModifiedTime(".");
  const struct timespec data_before = ModifiedTime("data");
  for (const UsageCase& c : cases) {
    for (const bool check : {false, true}) {
      std::vector<std::string> arguments = c.arguments;
      if (check) {
        if (c.run_only || std::string(c.error_line).find("--quiet") != std::string::npos ||
            arguments[0] == "--check") {
          continue;
        }
        arguments.insert(arguments.begin(), "--check");
      }
      std::string trace;
      for (const std::string& argument : arguments) trace += "[" + argument + "] ";
      SCOPED_TRACE(trace);
      const RunResult result = RunIn(".", arguments);
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(result.standard_error, std::string(c.error_line) + "\nTry 'payload --help'.\n");
    }
  }
  // Nothing was written in the directory started in or the one named.
  EXPECT_EQ(tree_.ListNames(), names_before);
  EXPECT_TRUE(SameTime(ModifiedTime("."), top_before));
  EXPECT_TRUE(SameTime(ModifiedTime("data"), data_before));
  EXPECT_FALSE(Exists("data/payload.json"));
}

TEST_F(CommandLineTest, HelpAndVersionStillExitZero) {
  const RunResult help = RunIn(".", {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.standard_output.substr(0, 15), "Usage: payload ");
  // Every option is described in the help.
  for (const char* option : {"--check [PATH...]", "-C, --directory=DIR", "-m, --manifest=FILE",
                             "-j, --jobs=N", "-q, --quiet", "-z, --null", "--help", "--version"}) {
    EXPECT_NE(help.standard_output.find(option), std::string::npos) << option;
  }
  // The default and the way to one thread are said.
  EXPECT_NE(help.standard_output.find("one thread per processor unless -j says otherwise: -j 1"),
            std::string::npos)
      << help.standard_output;
  // The synopsis, the lines before the options, names every walk option.
  const std::string synopsis = help.standard_output.substr(0, help.standard_output.find("\n  -"));
  for (const char* option : {"[-x]", "[--exclude=PATTERN]...", "[--exclude-from=FILE]..."}) {
    EXPECT_NE(synopsis.find("payload [-C DIR"), std::string::npos) << synopsis;
    const size_t check = synopsis.find("payload --check");
    ASSERT_NE(check, std::string::npos) << synopsis;
    EXPECT_LT(synopsis.find(option), check) << option << " in the run's synopsis";
    EXPECT_NE(synopsis.find(option, check), std::string::npos) << option << " in the check's";
  }
  EXPECT_EQ(help.standard_error, "");
  const RunResult version = RunIn(".", {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.standard_output.substr(0, 8), "payload ");
}

// Recorded from the directory above with -C, the manifest written elsewhere
// with a relative -m (taken from where the command started, not from the
// tree), nothing written into the tree; then checked from yet another
// directory with both given again, with and without -q.
TEST_F(CommandLineTest, TreeRecordedToAManifestElsewhereAndCheckedFromAnotherDirectory) {
  // Tests run as root, whom no mode bit stops: the tree is made read-only
  // all the same, and what shows that nothing is written is the tree's
  // names and times before and after.
  ASSERT_EQ(chmod(tree_.Abs("data/sub").c_str(), 0555), 0);
  ASSERT_EQ(chmod(tree_.Abs("data").c_str(), 0555), 0);
  const struct timespec data_before = ModifiedTime("data");
  const struct timespec sub_before = ModifiedTime("data/sub");
  const RunResult run = RunIn(".", {"-C", "data", "-m", "out/data.json"});
  EXPECT_EQ(run.exit_status, 1) << run.standard_error;
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(Read("out/data.json"), DataManifest());
  EXPECT_FALSE(Exists("data/payload.json"));
  EXPECT_FALSE(Exists("data/out"));
  EXPECT_TRUE(SameTime(ModifiedTime("data"), data_before));
  EXPECT_TRUE(SameTime(ModifiedTime("data/sub"), sub_before));
  const RunResult same =
      RunIn("elsewhere", {"--check", "--directory=../data", "--manifest", "../out/data.json"});
  EXPECT_EQ(same.exit_status, 0) << same.standard_error;
  EXPECT_EQ(same.standard_output, Summary(2, 0, 0, 0));
  const RunResult absolute =
      RunIn("elsewhere", {"-C", tree_.Abs("data"), "--check", "-m", tree_.Abs("out/data.json")});
  EXPECT_EQ(absolute.exit_status, 0) << absolute.standard_error;
  EXPECT_EQ(absolute.standard_output, Summary(2, 0, 0, 0));

  ASSERT_EQ(chmod(tree_.Abs("data").c_str(), 0755), 0);
  ASSERT_TRUE(tree_.WriteFile("data/a.txt", "abd"));
  const RunResult differs =
      RunIn("elsewhere", {"--check", "-C", "../data", "-m", "../out/data.json"});
  EXPECT_EQ(differs.exit_status, 1);
  EXPECT_EQ(differs.standard_output, "changed a.txt\n" + Summary(2, 1, 0, 0));
  const RunResult quiet =
      RunIn("elsewhere", {"-q", "--check", "-C", "../data", "-m", "../out/data.json"});
  EXPECT_EQ(quiet.exit_status, 1);
  EXPECT_EQ(quiet.standard_output, "");
  EXPECT_EQ(quiet.standard_error, "");
  // A relative -m is not looked for in the tree: there it would be missing.
  const RunResult in_tree = RunIn("elsewhere", {"--check", "-C", "../data", "-m", "data.json"});
  EXPECT_EQ(in_tree.exit_status, 2);
  EXPECT_NE(in_tree.standard_error.find("Cannot check: there is no manifest " +
                                        tree_.Abs("elsewhere/data.json")),
            std::string::npos)
      << in_tree.standard_error;
}

// The same as an unprivileged user, for whom the tree really cannot be
// written: without -m the run fails for want of a place for its manifest,
// with -m it records the tree.
TEST_F(CommandLineTest, ReadOnlyTreeOfAnUnprivilegedUser) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the tree to user nobody";
  if (!files::LookUpNobody(&uid, &gid)) GTEST_SKIP() << "no user nobody to run as";
  // The tree stays root's (0755 and 0644: readable, not writable, by
  // nobody); the top directory and out/ become nobody's.
  ASSERT_TRUE(tree_.HandToNobody({".", "out"}, {}));
  if (!run_harness::NobodyCanRunIn(PAYLOAD_BINARY, tree_.Abs("out"))) {
    GTEST_SKIP() << "user nobody cannot run " << PAYLOAD_BINARY << " in " << tree_.path();
  }
  RunOptions as_nobody;
  as_nobody.as_nobody = true;
  const RunResult refused = RunIn(".", {"-C", "data"}, as_nobody);
  EXPECT_EQ(refused.exit_status, 0);
  EXPECT_FALSE(Exists("data/payload.json"));

  const RunResult run = RunIn(".", {"-C", "data", "-m", "out/data.json"}, as_nobody);
  EXPECT_EQ(run.exit_status, 1) << run.standard_error;
  EXPECT_EQ(Read("out/data.json"), DataManifest());
  const RunResult check = RunIn("out", {"--check", "-C", "../data", "-m", "data.json"}, as_nobody);
  EXPECT_EQ(check.exit_status, 0) << check.standard_error;
  EXPECT_EQ(check.standard_output, Summary(2, 0, 0, 0));
}

TEST_F(CommandLineTest, CheckFromASubdirectoryWithC) {
  const RunResult run = RunIn("data", {});
  ASSERT_EQ(run.exit_status, 1) << run.standard_error;
  const RunResult check = RunIn("data/sub", {"--check", "-C", ".."});
  EXPECT_EQ(check.exit_status, 0) << check.standard_error;
  EXPECT_EQ(check.standard_output, Summary(2, 0, 0, 0));
  // Without -C the subdirectory has no manifest of its own.
  const RunResult without = RunIn("data/sub", {"--check"});
  EXPECT_EQ(without.exit_status, 2);
}

// A manifest inside the tree is listed like any file: the second run
// records what the first one wrote there.
TEST_F(CommandLineTest, ManifestInsideTheTreeIsListedWithItsOldContent) {
  const RunResult first = RunIn("data", {"-m", "sub/list.json"});
  ASSERT_EQ(first.exit_status, 1) << first.standard_error;
  const std::string written = Read("data/sub/list.json");
  EXPECT_EQ(written, DataManifest());
  const RunResult second = RunIn(".", {"-C", "data", "--manifest=data/sub/list.json"});
  ASSERT_EQ(second.exit_status, 1) << second.standard_error;
  EXPECT_EQ(Read("data/sub/list.json"), ExpectedManifest({{"a.txt", "abc"},
                                                          {"sub/b.bin", std::string(5000, 'b')},
                                                          {"sub/list.json", written}}));
}

// A run lists the manifest it replaces, with its old content, so no check
// could ever match that entry: the check leaves out the entry of the
// manifest it reads, wherever -m puts it, and only that one.
TEST_F(CommandLineTest, CheckLeavesOutTheEntryOfItsOwnManifestOnly) {
  // Inside the tree under another name: recorded twice, so that the
  // second manifest lists the first, and the check still matches.
  ASSERT_EQ(RunIn("data", {"-m", "sub/list.json"}).exit_status, 1);
  ASSERT_EQ(RunIn("data", {"-m", "sub/list.json"}).exit_status, 1);
  ASSERT_NE(Read("data/sub/list.json").find("\"sub/list.json\""), std::string::npos);
  const RunResult inside =
      RunIn("elsewhere", {"--check", "-C", "../data", "-m", "../data/sub/list.json"});
  EXPECT_EQ(inside.exit_status, 0) << inside.standard_output << inside.standard_error;
  EXPECT_EQ(inside.standard_output, Summary(2, 0, 0, 0));

  // Outside the tree: a file of the tree named payload.json is a file like
  // any other, and a change to it is reported.
  ASSERT_TRUE(tree_.WriteFile("data/payload.json", "not a manifest"));
  ASSERT_EQ(RunIn(".", {"-C", "data", "-m", "out/data.json"}).exit_status, 1);
  ASSERT_TRUE(tree_.WriteFile("data/payload.json", "changed"));
  const RunResult outside = RunIn(".", {"--check", "-C", "data", "-m", "out/data.json"});
  EXPECT_EQ(outside.exit_status, 1);
  EXPECT_EQ(outside.standard_output, "changed payload.json\n" + Summary(4, 1, 0, 0));
}

TEST_F(CommandLineTest, ThreadsNeverChangeTheManifest) {
  for (const std::vector<std::string>& jobs :
       {std::vector<std::string>{"-j", "0"}, {"-j4"}, {"--jobs=1"}, {"--jobs", "3"}}) {
    SCOPED_TRACE(jobs.back());
    std::vector<std::string> arguments = jobs;
    arguments.insert(arguments.end(), {"-C", "data", "-m", "out/j.json"});
    const RunResult run = RunIn(".", arguments);
    EXPECT_EQ(run.exit_status, 1) << run.standard_error;
    EXPECT_EQ(Read("out/j.json"), DataManifest());
    arguments.insert(arguments.begin(), "--check");
    const RunResult check = RunIn(".", arguments);
    EXPECT_EQ(check.exit_status, 0) << check.standard_error;
  }
}

// The reasons a -m is refused before the walk, after "Error writing
// <manifest> ; ".
constexpr char kSystemPlace[] =
    "it is on a kernel or device file system, or a link into one, where no manifest is "
    "written; -m - writes it to standard output";
constexpr char kStreamPlace[] =
    "a device, a pipe or a socket stands there, or a link to one, and is never replaced; "
    "-m - writes it to standard output";

// Whether /dev is a file system of its own, which the tool tells apart.
bool DevIsMounted() {
  struct stat dev;
  struct stat root;
  return stat("/dev", &dev) == 0 && stat("/", &root) == 0 && dev.st_dev != root.st_dev;
}

// A -m that cannot be written says why, in one log line that starts as
// every write error does, before anything is walked, and changes nothing:
// a device, a pipe or a link to one is never replaced (as root a run would
// otherwise put a file in the place of /dev/null), a directory in the way
// or one the tool may not write in is named, and a directory that cannot
// be made is named with the reason; one too long to be made whole is not
// begun. Status 0.
TEST_F(CommandLineTest, AManifestThatCannotBeWrittenSaysWhyAndChangesNothing) {
  ASSERT_TRUE(tree_.WriteFile("out/afile", "in the way"));
  ASSERT_TRUE(tree_.MakeFifo("out/fifo"));
  ASSERT_TRUE(tree_.MakeLink("out/to-dev-null", "/dev/null"));
  ASSERT_TRUE(tree_.MakeDir("out/locked"));
  ASSERT_EQ(chmod(tree_.Abs("out/locked").c_str(), 0700), 0);
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  const bool has_device =
      mknod(tree_.Abs("out/null").c_str(), S_IFCHR | 0666, null_device.st_rdev) == 0;
  // user nobody reaches out/ (0755) but not out/locked (root's, 0700).
  ASSERT_TRUE(tree_.HandToNobody({"elsewhere"}, {}));
  const bool nobody_runs = run_harness::NobodyCanRunIn(PAYLOAD_BINARY, tree_.Abs("elsewhere"));

  ASSERT_TRUE(tree_.MakeDir("out/dir.json"));
  const std::vector<std::string> out_with_dir = files::ListNames(tree_.Abs("out"));
  std::string deep = tree_.Abs("out/");
  while (deep.size() < PATH_MAX + 10) deep += "d/";
  const std::string long_name = tree_.Abs("out/a/") + std::string(NAME_MAX + 1, 'n');
  struct Case {
    std::string manifest;
    std::string message;  // after "Error writing <manifest>"
    bool as_nobody = false;
  };
  std::vector<Case> cases = {
      {tree_.Abs("out/fifo"), std::string(" ; ") + kStreamPlace},
      {tree_.Abs("out/to-dev-null"),
       std::string(" ; ") + (DevIsMounted() ? kSystemPlace : kStreamPlace)},
      {tree_.Abs("out/dir.json"), " ; a directory stands there"},
      {tree_.Abs("out/dir.json/"), " ; a directory stands there"},
      {tree_.Abs("out/afile/x.json"),
       " ; could not make the directory " + tree_.Abs("out/afile") + ": File exists"},
      {"/proc/newdir/x.json",
       " ; could not make the directory /proc/newdir: No such file or directory"},
      {deep + "x.json", " ; could not make the directory " + deep.substr(0, deep.size() - 1) +
                            ": File name too long"},
      {long_name + "/x.json",
       " ; could not make the directory " + long_name + ": File name too long"},
  };
  if (has_device) cases.push_back({tree_.Abs("out/null"), std::string(" ; ") + kStreamPlace});
  if (nobody_runs) {
    cases.push_back({tree_.Abs("out/locked/x.json"),
                     " ; cannot write in the directory " + tree_.Abs("out/locked") +
                         ": Permission denied",
                     true});
    cases.push_back(
        {tree_.Abs("out/locked/n/x.json"),
         " ; could not make the directory " + tree_.Abs("out/locked/n") + ": Permission denied",
         true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.substr(0, 200));
    RunOptions options;
    options.as_nobody = c.as_nobody;
    RunResult run;
    // Nothing of the tree is opened: the walk never begins.
    std::set<std::string> opened;
    ASSERT_TRUE(run_harness::NamesOpenedDuring(tree_.Abs("data"), &opened, [&] {
      run = RunIn("elsewhere", {"-C", tree_.Abs("data"), "-m", c.manifest}, options);
    }));
    EXPECT_EQ(opened.count("a.txt"), 0u) << "the tree was walked";
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<LogEntry> log = run_harness::ParseLogLines(run.standard_error);
    ASSERT_EQ(log.size(), 1u) << run.standard_error.substr(0, 2000);
    EXPECT_EQ(log[0].severity, "ERROR");
    EXPECT_EQ(log[0].message, "Error writing " + c.manifest + c.message);
    EXPECT_EQ(files::ListNames(tree_.Abs("out")), out_with_dir);
    EXPECT_TRUE(files::ListNames(tree_.Abs("out/locked")).empty());
  }
  struct stat status;
  ASSERT_EQ(lstat(tree_.Abs("out/fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(lstat(tree_.Abs("out/to-dev-null").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  if (has_device) {
    ASSERT_EQ(lstat(tree_.Abs("out/null").c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
  }
  if (!has_device || !nobody_runs) {
    GTEST_SKIP() << (has_device ? "" : "only root can make a device node; ")
                 << (nobody_runs ? "" : "user nobody cannot run the tool here; ")
                 << "the other cases were checked";
  }
}

// A -m that names standard output through a link (/proc/self/fd/1, or
// /dev/stdout, which leads there), while standard output is a file, is
// refused before the walk, pointing to -m -: the link is not replaced, the
// file standard output is stays empty, and nothing is made beside them.
// The links stand in a temporary directory, so that a tool that did
// replace them would harm nothing here.
TEST_F(CommandLineTest, AManifestBehindALinkToStandardOutputIsRefusedBeforeTheWalk) {
  ASSERT_TRUE(tree_.MakeLink("out/stdout", "/proc/self/fd/1"));
  ASSERT_TRUE(tree_.MakeLink("out/dev-stdout", "/dev/stdout"));
  ASSERT_TRUE(tree_.MakeLink("out/fd", "/proc/self/fd"));
  ASSERT_TRUE(tree_.WriteFile("elsewhere/captured", ""));
  const std::vector<std::string> out_before = files::ListNames(tree_.Abs("out"));
  const std::string manifests[] = {tree_.Abs("out/stdout"), tree_.Abs("out/dev-stdout"),
                                   tree_.Abs("out/fd/1"), "/proc/self/fd/1"};
  for (const std::string& manifest : manifests) {
    SCOPED_TRACE(manifest);
    RunOptions options;
    options.standard_output_path = tree_.Abs("elsewhere/captured");
    RunResult run;
    std::set<std::string> opened;
    ASSERT_TRUE(run_harness::NamesOpenedDuring(tree_.Abs("data"), &opened, [&] {
      run = RunIn("elsewhere", {"-C", tree_.Abs("data"), "-m", manifest}, options);
    }));
    EXPECT_EQ(opened.count("a.txt"), 0u) << "the tree was walked";
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<LogEntry> log = run_harness::ParseLogLines(run.standard_error);
    ASSERT_EQ(log.size(), 1u) << run.standard_error.substr(0, 2000);
    EXPECT_EQ(log[0].severity, "ERROR");
    EXPECT_EQ(log[0].message, "Error writing " + manifest + " ; " + kSystemPlace);
    EXPECT_EQ(Read("elsewhere/captured"), "");
    EXPECT_EQ(files::ListNames(tree_.Abs("out")), out_before);
    EXPECT_EQ(files::ListNames(tree_.Abs("elsewhere")), std::vector<std::string>{"captured"});
    for (const char* link : {"out/stdout", "out/dev-stdout", "out/fd"}) {
      struct stat status;
      ASSERT_EQ(lstat(tree_.Abs(link).c_str(), &status), 0);
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << link << " was replaced";
    }
  }
}

// -m -: a run writes the manifest to standard output, the same bytes a
// run writes to a file, and nothing else goes there; a check reads one
// from standard input. Neither writes a file of its own: no payload.json,
// no temporary file, nothing named "-" (which -m ./- asks for).
TEST_F(CommandLineTest, ManifestThroughAPipeBothWays) {
  const std::vector<std::string> data_before = files::ListNames(tree_.Abs("data"));
  const struct timespec data_time = ModifiedTime("data");
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    const RunResult to_file = RunIn(".", {jobs, "-C", "data", "-m", "out/file.json"});
    ASSERT_EQ(to_file.exit_status, 1) << to_file.standard_error;
    const RunResult piped = RunIn(".", {jobs, "-C", "data", "-m", "-"});
    EXPECT_EQ(piped.exit_status, 1) << piped.standard_error;
    EXPECT_EQ(piped.standard_error, "");
    EXPECT_EQ(piped.standard_output, Read("out/file.json"));
    EXPECT_EQ(piped.standard_output, DataManifest());
  }
  EXPECT_EQ(files::ListNames(tree_.Abs("data")), data_before);
  EXPECT_TRUE(SameTime(ModifiedTime("data"), data_time));
  EXPECT_FALSE(Exists("-"));
  EXPECT_FALSE(Exists("data/-"));

  // A file called "-" is had with a path that says so.
  const RunResult dash = RunIn("data", {"-m", "./-"});
  EXPECT_EQ(dash.exit_status, 1) << dash.standard_error;
  EXPECT_EQ(dash.standard_output, "");
  EXPECT_EQ(Read("data/-"), DataManifest());
  ASSERT_EQ(unlink(tree_.Abs("data/-").c_str()), 0);

  // The check reads it from standard input, wherever the command runs.
  RunOptions input;
  input.standard_input = DataManifest();
  const RunResult same = RunIn("elsewhere", {"--check", "-C", "../data", "-m", "-"}, input);
  EXPECT_EQ(same.exit_status, 0) << same.standard_error;
  EXPECT_EQ(same.standard_output, Summary(2, 0, 0, 0));
  EXPECT_EQ(same.standard_error, "");
  ASSERT_TRUE(tree_.WriteFile("data/a.txt", "abd"));
  const RunResult differs = RunIn("data", {"--check", "--manifest=-", "-j", "3"}, input);
  EXPECT_EQ(differs.exit_status, 1) << differs.standard_error;
  EXPECT_EQ(differs.standard_output, "changed a.txt\n" + Summary(2, 1, 0, 0));
  // A manifest from standard input lies outside the tree: a payload.json in
  // the tree is a file like any other.
  ASSERT_TRUE(tree_.WriteFile("data/payload.json", "x"));
  const RunResult listed = RunIn("data", {"--check", "-m", "-", "-q"}, input);
  EXPECT_EQ(listed.exit_status, 1);
  EXPECT_EQ(listed.standard_output, "");

  struct BadInput {
    std::optional<std::string> bytes;
    const char* message;
  };
  const BadInput bad[] = {
      {"not json",
       "Cannot check: standard input is not a manifest of this tool: line 1, column 1: the "
       "manifest must be a JSON object, not text that is not JSON"},
      {"", "Cannot check: standard input is not a manifest of this tool: line 1, column 1: the "
           "manifest must be a JSON object, not an empty text"},
      // No input given: /dev/null, which is empty.
      {std::nullopt,
       "Cannot check: standard input is not a manifest of this tool: line 1, column 1: the "
       "manifest must be a JSON object, not an empty text"},
  };
  for (const BadInput& b : bad) {
    SCOPED_TRACE(b.bytes.value_or("(none)"));
    RunOptions options;
    options.standard_input = b.bytes;
    const RunResult result = RunIn("data", {"--check", "-m", "-"}, options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    const std::vector<LogEntry> log = run_harness::ParseLogLines(result.standard_error);
    ASSERT_EQ(log.size(), 1u) << result.standard_error;
    EXPECT_EQ(log[0].severity, "ERROR");
    EXPECT_EQ(log[0].message.substr(0, strlen(b.message)), b.message) << log[0].message;
  }
}

// Threads the system will not start (all of them, here): where -j asked
// for them, one warning says so; the default takes fewer unheard. Either
// way the calling thread records what one thread records.
TEST_F(CommandLineTest, OnlyThreadsAskedForAreMissedAloud) {
#if !defined(REFUSE_THREADS)
  GTEST_SKIP() << "under a sanitizer, threads cannot be refused from outside";
#else
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "on one processor the default starts no thread";
  // Work for many threads at once: directories to list, files to hash.
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 4; ++f) {
      ASSERT_TRUE(tree_.WriteFile("many/d" + std::to_string(d) + "/f" + std::to_string(f),
                                  std::string(f * 3000, 'x')));
    }
  }
  ASSERT_EQ(RunIn("many", {"-j", "1", "-m", tree_.Abs("out/one.json")}).exit_status, 1);
  const std::string one_thread = Read("out/one.json");
  RunOptions refused;
  refused.environment = {"LD_PRELOAD=" REFUSE_THREADS};
  const struct {
    std::vector<std::string> arguments;
    const char* warning;
  } cases[] = {
      {{}, nullptr},
      {{"-j", "0"}, nullptr},
      {{"--jobs=4"},
       "Could not start more than 0 of 4 threads (Resource temporarily unavailable); going on "
       "with the calling thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no -j" : c.arguments[0]);
    for (const bool check : {false, true}) {
      SCOPED_TRACE(check ? "check" : "run");
      std::vector<std::string> arguments = c.arguments;
      arguments.push_back("-m");
      arguments.push_back(tree_.Abs(check ? "out/one.json" : "out/refused.json"));
      if (check) arguments.push_back("--check");
      const RunResult result = RunIn("many", arguments, refused);
      EXPECT_EQ(result.exit_status, check ? 0 : 1) << result.standard_error;
      const std::vector<LogEntry> log = run_harness::ParseLogLines(result.standard_error);
      if (c.warning == nullptr) {
        EXPECT_TRUE(log.empty()) << result.standard_error;
      } else {
        ASSERT_EQ(log.size(), 1u) << result.standard_error;
        EXPECT_EQ(log[0].severity, "WARNING");
        EXPECT_EQ(log[0].message, c.warning);
      }
      if (!check) {
        EXPECT_EQ(Read("out/refused.json"), one_thread);
      }
    }
  }
#endif
}

// A check that would wait on a terminal for a manifest no one types is
// refused as a run that would write one there is: nothing is walked.
TEST_F(CommandLineTest, AManifestIsNeverReadFromATerminal) {
  ASSERT_EQ(RunIn(".", {"-C", "data", "-m", "out/t.json"}).exit_status, 1);
  RunOptions terminal;
  terminal.terminal_columns = 100;
  terminal.standard_input_on_terminal = true;
  terminal.timeout_seconds = 10;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--check", "-m", "-"}, {"--manifest=-", "--check", "-q"}}) {
    SCOPED_TRACE(arguments[0]);
    const RunResult check = RunIn("data", arguments, terminal);
    EXPECT_FALSE(check.timed_out);
    EXPECT_EQ(check.exit_status, 2);
    EXPECT_EQ(check.standard_error,
              "payload: standard input is a terminal; -m - reads the manifest from a pipe or a "
              "file\r\nTry 'payload --help'.\r\n");
  }
  // A manifest named on a terminal is read as always: only the stream is
  // refused.
  const RunResult named = RunIn("data", {"--check", "-m", tree_.Abs("out/t.json")}, terminal);
  EXPECT_EQ(named.exit_status, 0) << named.standard_error;
}

// A manifest sent to a terminal would be lost in it: refused before
// anything is walked, as a command line not understood is. A check may
// still print its report there.
TEST_F(CommandLineTest, AManifestIsNeverWrittenToATerminal) {
  RunOptions terminal;
  terminal.terminal_columns = 100;
  const RunResult run = RunIn("data", {"-m", "-"}, terminal);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.standard_error,
            "payload: standard output is a terminal; -m - writes the manifest to a pipe or a "
            "file\r\nTry 'payload --help'.\r\n");
  EXPECT_FALSE(Exists("data/payload.json"));
  EXPECT_FALSE(Exists("data/-"));

  ASSERT_EQ(RunIn(".", {"-C", "data", "-m", "out/t.json"}).exit_status, 1);
  terminal.standard_input = Read("out/t.json");
  const RunResult check = RunIn("data", {"--check", "-m", "-"}, terminal);
  EXPECT_EQ(check.exit_status, 0) << check.standard_error;
  EXPECT_NE(check.standard_error.find("files checked: 2, changed: 0"), std::string::npos)
      << check.standard_error;
}

// A manifest that standard output does not take whole is a manifest not
// written: status 0 with the write's error, whether the disk is full or the
// reader has gone (SIGPIPE does not end the tool unheard).
TEST_F(CommandLineTest, AWriteErrorOnStandardOutputIsAFailureWithItsReason) {
  const std::string expected = std::to_string(DataManifest().size());
  RunOptions full;
  full.standard_output_path = "/dev/full";
  RunOptions gone;
  gone.standard_output_reader_gone = true;
  const struct {
    const char* name;
    RunOptions options;
    std::string message;
  } cases[] = {
      {"full disk", full,
       "Error writing standard output ; write result:0 expected:" + expected +
           ": No space left on device"},
      {"reader gone", gone,
       "Error writing standard output ; write result:0 expected:" + expected + ": Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunIn("data", {"-m", "-"}, c.options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<LogEntry> log = run_harness::ParseLogLines(run.standard_error);
    ASSERT_EQ(log.size(), 1u) << run.standard_error;
    EXPECT_EQ(log[0].severity, "ERROR");
    EXPECT_EQ(log[0].message, c.message);
    EXPECT_FALSE(Exists("data/payload.json"));
  }
}

}  // namespace
