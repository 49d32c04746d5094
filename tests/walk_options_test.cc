// End-to-end runs and checks of the built tool with the options that leave
// parts of a tree out of the walk: --exclude, --exclude-from and -x. Each
// tree gives one manifest for one, two and eight threads; what is left out
// is never opened, recorded nor reported, and a check given the same
// options ignores it on both sides. The -x cases mount a tmpfs inside the
// tree, in a mount namespace of this process's own (so nothing outlives
// it), and skip when this process may not do that.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_harness.h"

namespace {

using run_harness::ExpectedFile;
using run_harness::ExpectedManifest;
using run_harness::RunOptions;
using run_harness::RunResult;
using run_harness::TempTree;

constexpr const char* kJobs[] = {"1", "2", "8"};

std::string Summary(int recorded, int changed, int missing, int added, int unreadable = 0) {
  return "files checked: " + std::to_string(recorded) + ", changed: " + std::to_string(changed) +
         ", missing: " + std::to_string(missing) + ", added: " + std::to_string(added) +
         ", unreadable: " + std::to_string(unreadable) + "\n";
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The walked tree is tree/ in the temporary directory; the manifests go
// to out/ beside it, so that no run lists another's manifest.
class WalkOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
    ASSERT_TRUE(dir_.MakeDir("tree"));
    ASSERT_TRUE(dir_.MakeDir("out"));
  }

  std::string Tree() const { return dir_.Abs("tree"); }
  std::string Out(const std::string& name) const { return dir_.Abs("out/" + name); }
  bool Write(const std::string& relative, const std::string& contents) const {
    return dir_.WriteFile("tree/" + relative, contents);
  }

  RunResult Start(const std::vector<std::string>& arguments) const {
    RunOptions options;
    options.arguments = arguments;
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, Tree(), options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the tool did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  // A run with `arguments` at `jobs` threads that must write its manifest
  // without a message; the manifest's text.
  std::string Record(const std::vector<std::string>& arguments, const std::string& jobs) const {
    const std::string manifest = Out("j" + jobs + ".json");
    const RunResult result = Start(Concat({"-m", manifest, "-j", jobs}, arguments));
    EXPECT_EQ(result.exit_status, 1) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    std::string text;
    EXPECT_TRUE(dir_.ReadFile("out/j" + jobs + ".json", &text));
    return text;
  }

  RunResult Check(const std::string& manifest, const std::vector<std::string>& arguments,
                  const std::string& jobs) const {
    return Start(Concat({"--check", "-m", manifest, "-j", jobs}, arguments));
  }

  TempTree dir_;
};

// Every kind of pattern on one tree: names at any depth, whole paths, a
// directory that takes all below it, a name that is not UTF-8, and
// entries that would otherwise be logged (a pipe, a dangling link), which
// are never examined once excluded.
TEST_F(WalkOptionsTest, ExcludedEntriesAreLeftOutForAnyJobs) {
  ASSERT_TRUE(Write("a.txt", "a"));
  ASSERT_TRUE(Write(".git/config", "c"));
  ASSERT_TRUE(Write("src/.git/HEAD", "h"));
  ASSERT_TRUE(Write("src/main.c", "m"));
  ASSERT_TRUE(Write("src/__pycache__/m.pyc", "p"));
  ASSERT_TRUE(Write("src/deep/er/x.tmp", "t"));
  ASSERT_TRUE(Write("x.tmp", "t"));
  ASSERT_TRUE(Write("n\xff.tmp", "t"));
  ASSERT_TRUE(Write("build/out.o", "o"));
  ASSERT_TRUE(Write("build/sub/deep.o", "o"));
  ASSERT_TRUE(Write("src/build/kept", "k"));
  ASSERT_TRUE(Write("logs/a.gz", "g"));
  ASSERT_TRUE(Write("logs/a.log", "l"));
  ASSERT_TRUE(Write("logs/old/b.gz", "g"));
  // 8 threads hash a large file in pieces: one of them is left out.
  ASSERT_TRUE(Write("big/kept.bin", std::string(9 << 20, 'b')));
  ASSERT_TRUE(Write("big/left.tmp", std::string(9 << 20, 'b')));
  ASSERT_TRUE(dir_.MakeFifo("tree/pipe.tmp"));
  ASSERT_TRUE(dir_.MakeLink("tree/gone.tmp", "nowhere"));
  const std::vector<std::string> excludes = {"--exclude=.git",        "--exclude", "*.tmp",
                                             "--exclude=__pycache__", "--exclude", "build/*",
                                             "--exclude=logs/*.gz"};
  const std::string expected = ExpectedManifest({{"a.txt", "a"},
                                                 {"big/kept.bin", std::string(9 << 20, 'b')},
                                                 {"logs/a.log", "l"},
                                                 {"logs/old/b.gz", "g"},
                                                 {"src/build/kept", "k"},
                                                 {"src/main.c", "m"}});
  for (const char* jobs : kJobs) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    EXPECT_EQ(Record(excludes, jobs), expected);
  }
  // Without the options every entry is there again (the pipe and the
  // link said so), so the patterns above are what left them out.
  const RunResult all = Start({"-m", Out("all.json")});
  EXPECT_EQ(all.exit_status, 1);
  EXPECT_NE(all.standard_error.find("pipe.tmp"), std::string::npos) << all.standard_error;
  EXPECT_NE(all.standard_error.find("gone.tmp"), std::string::npos) << all.standard_error;
}

// An excluded file or directory is not opened at all; the entries kept
// beside them are, and the witness sees such opens.
TEST_F(WalkOptionsTest, ExcludedEntriesAreNotOpened) {
  ASSERT_TRUE(Write("kept.txt", "k"));
  ASSERT_TRUE(Write("left.tmp", "l"));
  ASSERT_TRUE(Write("keep/f", "f"));
  ASSERT_TRUE(Write("skip/f", "f"));
  ASSERT_TRUE(run_harness::SeesOpenOf(Tree(), dir_.Abs("tree/skip"), "skip"));
  ASSERT_TRUE(run_harness::SeesOpenOf(Tree(), dir_.Abs("tree/left.tmp"), "left.tmp"));
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    std::set<std::string> opened;
    std::string manifest;
    ASSERT_TRUE(run_harness::NamesOpenedDuring(Tree(), &opened, [&] {
      manifest = Record({"--exclude=*.tmp", "--exclude=/skip"}, jobs);
    }));
    EXPECT_EQ(manifest, ExpectedManifest({{"keep/f", "f"}, {"kept.txt", "k"}}));
    EXPECT_EQ(opened.count("kept.txt"), 1u);
    EXPECT_EQ(opened.count("keep"), 1u);
    EXPECT_EQ(opened.count("left.tmp"), 0u);
    EXPECT_EQ(opened.count("skip"), 0u);
  }
}

// A tree recorded in full, then changed only where the patterns reach: a
// check with them finds nothing, one without them finds every change.
TEST_F(WalkOptionsTest, CheckIgnoresWhatIsExcluded) {
  ASSERT_TRUE(Write("a.txt", "a"));
  ASSERT_TRUE(Write("x.tmp", "t"));
  ASSERT_TRUE(Write("old.tmp", "o"));
  ASSERT_TRUE(Write("cache/c1", "1"));
  ASSERT_TRUE(Write("cache/sub/c2", "2"));
  ASSERT_TRUE(Write("sub/cache/c3", "3"));
  ASSERT_TRUE(Write("sub/b", "b"));
  const std::string full = Out("full.json");
  ASSERT_EQ(Start({"-m", full}).exit_status, 1);

  ASSERT_TRUE(Write("x.tmp", "changed"));                       // changed
  ASSERT_TRUE(Write("new.tmp", "n"));                           // added
  ASSERT_EQ(unlink(dir_.Abs("tree/old.tmp").c_str()), 0);       // missing
  ASSERT_TRUE(Write("cache/c1", "changed"));                    // changed below
  ASSERT_EQ(unlink(dir_.Abs("tree/cache/sub/c2").c_str()), 0);  // missing below
  ASSERT_TRUE(Write("sub/cache/new", "n"));                     // added below
  ASSERT_EQ(unlink(dir_.Abs("tree/sub/cache/c3").c_str()), 0);  // missing below
  const std::vector<std::string> excludes = {"--exclude=*.tmp", "--exclude=cache"};
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    RunResult result = Check(full, excludes, jobs);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, Summary(2, 0, 0, 0));
    EXPECT_EQ(result.standard_error, "");

    result = Check(full, {}, jobs);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output,
              "changed cache/c1\nmissing cache/sub/c2\nadded new.tmp\nmissing old.tmp\n"
              "missing sub/cache/c3\nadded sub/cache/new\nchanged x.tmp\n" +
                  Summary(7, 2, 3, 2));
  }
  // A change beside the excluded paths is still found.
  ASSERT_TRUE(Write("sub/b", "changed"));
  const RunResult result = Check(full, excludes, "2");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output, "changed sub/b\n" + Summary(2, 1, 0, 0));
}

// An exclude file, taken from the directory the command was started in
// (not from -C's), with a comment, blank lines and CRLF line ends, leaves
// out what the same patterns on the command line do.
TEST_F(WalkOptionsTest, ExcludeFromReadsOnePatternALine) {
  ASSERT_TRUE(Write("a.txt", "a"));
  ASSERT_TRUE(Write("x.tmp", "t"));
  ASSERT_TRUE(Write("#notes", "n"));
  ASSERT_TRUE(Write("logs/a.gz", "g"));
  ASSERT_TRUE(Write("logs/b.log", "l"));
  ASSERT_TRUE(dir_.WriteFile("out/excludes", "# left out:\r\n*.tmp\r\n\r\n[#]*\nlogs/*.gz\n"));
  const std::string expected = ExpectedManifest({{"a.txt", "a"}, {"logs/b.log", "l"}});
  for (const char* jobs : kJobs) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    EXPECT_EQ(Record({"--exclude-from", Out("excludes")}, jobs), expected);
  }
  RunOptions options;
  options.arguments = {"-C", "../tree", "-m", "../out/rel.json", "--exclude-from=../out/excludes"};
  RunResult result = run_harness::RunTool(PAYLOAD_BINARY, dir_.Abs("out"), options);
  EXPECT_EQ(result.exit_status, 1) << result.standard_error;
  std::string text;
  EXPECT_TRUE(dir_.ReadFile("out/rel.json", &text));
  EXPECT_EQ(text, expected);

  // The same file for the check: the excluded files changed, nothing found.
  ASSERT_TRUE(Write("x.tmp", "changed"));
  ASSERT_TRUE(Write("#notes", "changed"));
  result = Check(Out("j1.json"), {"--exclude-from=" + Out("excludes")}, "1");
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_output, Summary(2, 0, 0, 0));
}

// An exclude file that cannot be used stops the command before anything
// is walked or written, with one line that names it, for a run and a check.
TEST_F(WalkOptionsTest, UnusableExcludeFileIsAUsageError) {
  ASSERT_TRUE(Write("a.txt", "a"));
  ASSERT_TRUE(dir_.WriteFile("out/bad", "*.tmp\nbuild/\n"));
  ASSERT_TRUE(dir_.MakeFifo("out/pipe"));
  ASSERT_TRUE(dir_.WriteFile("out/long", std::string((1 << 20) + 1, 'x')));
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {Out("none"),
       "payload: cannot read the exclude file " + Out("none") + ": No such file or directory"},
      {Out(""), "payload: cannot read the exclude file " + Out("") + ": Is a directory"},
      {Out("pipe"),
       "payload: cannot read the exclude file " + Out("pipe") + ": not a regular file"},
      {Out("long"),
       "payload: cannot read the exclude file " + Out("long") + ": longer than 1048576 bytes"},
      {Out("bad"),
       "payload: in the exclude file " + Out("bad") + ", line 2: an exclude pattern ends in /"},
  };
  for (const auto& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(c.file + (check ? " in a check" : " in a run"));
      std::vector<std::string> arguments = {"-m", Out("m.json"), "--exclude-from", c.file};
      if (check) arguments.insert(arguments.begin(), "--check");
      const RunResult result = Start(arguments);
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.standard_error.substr(0, result.standard_error.find('\n')), c.message);
      EXPECT_NE(result.standard_error.find("Try 'payload --help'."), std::string::npos);
      EXPECT_EQ(result.standard_output, "");
      struct stat status;
      EXPECT_NE(stat(Out("m.json").c_str(), &status), 0) << "a manifest was written";
    }
  }
}

// -x: a tmpfs mounted at tree/mnt, and a link to it, are not entered; the
// rest is walked as ever, for any number of threads. A check with -x
// agrees with a run with -x, and reports the records below them as
// missing where a manifest holds them; one without -x finds them.
class OneFileSystemTest : public WalkOptionsTest {
 protected:
  void SetUp() override {
    WalkOptionsTest::SetUp();
    if (HasFatalFailure()) return;
    // A mount namespace of this process's own, its mounts private, so the
    // tmpfs is gone with the process whatever happens to the test.
    if (unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "mounts cannot be made private: " << strerror(errno);
    }
    ASSERT_TRUE(dir_.MakeDir("tree/mnt"));
    if (mount("tmpfs", dir_.Abs("tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "tmpfs cannot be mounted: " << strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(umount2(dir_.Abs("tree/mnt").c_str(), MNT_DETACH), 0);
    }
  }

  bool mounted_ = false;
};

TEST_F(OneFileSystemTest, OtherFileSystemsAreNotEntered) {
  ASSERT_TRUE(Write("a.txt", "a"));
  ASSERT_TRUE(Write("d/f", "f"));
  ASSERT_TRUE(Write("mnt/g", "g"));
  ASSERT_TRUE(Write("mnt/sub/h", "h"));
  ASSERT_TRUE(dir_.MakeLink("tree/lm", "mnt/sub"));
  ASSERT_TRUE(dir_.MakeLink("tree/ld", "d"));
  struct stat tree_status;
  struct stat mnt_status;
  ASSERT_EQ(stat(Tree().c_str(), &tree_status), 0);
  ASSERT_EQ(stat(dir_.Abs("tree/mnt").c_str(), &mnt_status), 0);
  ASSERT_NE(tree_status.st_dev, mnt_status.st_dev) << "the tmpfs is not another file system";

  const std::string on_root = ExpectedManifest({{"a.txt", "a"}, {"d/f", "f"}, {"ld/f", "f"}});
  const std::string full = Out("full.json");
  ASSERT_EQ(Start({"-m", full}).exit_status, 1);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    EXPECT_EQ(Record({"-x"}, jobs), on_root);
    EXPECT_EQ(Record({"--one-file-system"}, jobs), on_root);

    // Below the mount point everything changed: -x does not look, and a
    // check with -x of the manifest -x wrote agrees.
    ASSERT_TRUE(Write("mnt/g", std::string("g") + jobs));
    ASSERT_TRUE(Write(std::string("mnt/new") + jobs, "n"));
    RunResult result = Check(Out(std::string("j") + jobs + ".json"), {"-x"}, jobs);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, Summary(3, 0, 0, 0));
    EXPECT_EQ(result.standard_error, "");

    // The records of the whole tree below the mount point are not found
    // by a check that does not enter it: missing, never passed over.
    result = Check(full, {"-x"}, jobs);
    EXPECT_EQ(result.exit_status, 1) << result.standard_error;
    EXPECT_EQ(result.standard_output,
              "missing lm/h\nmissing mnt/g\nmissing mnt/sub/h\n" + Summary(6, 0, 3, 0));
    EXPECT_EQ(result.standard_error, "");

    // Without -x the manifest of -x lacks what the mount holds.
    result = Check(Out(std::string("j") + jobs + ".json"), {}, jobs);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "added lm/h\nadded mnt/g\nadded mnt/new1\n" +
                                          std::string(jobs[0] == '8' ? "added mnt/new8\n" : "") +
                                          "added mnt/sub/h\n" +
                                          Summary(3, 0, 0, jobs[0] == '8' ? 5 : 4));
  }
}

// The false match -x must never give: a tree recorded with -x, then a
// file system mounted over a recorded directory, hiding what was recorded
// there behind other contents. A check with -x does not enter it, and
// reports every record below it as missing.
TEST_F(OneFileSystemTest, AFileSystemMountedOverARecordedDirectoryIsNoMatch) {
  ASSERT_TRUE(Write("a.txt", "a"));
  ASSERT_TRUE(Write("data/b", "b"));
  ASSERT_TRUE(Write("data/sub/c", "c"));
  const std::string recorded = Out("recorded.json");
  ASSERT_EQ(Start({"-x", "-m", recorded}).exit_status, 1);
  ASSERT_EQ(mount("tmpfs", dir_.Abs("tree/data").c_str(), "tmpfs", 0, "size=1m"), 0)
      << strerror(errno);
  ASSERT_TRUE(Write("data/other", "o"));
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const RunResult result = Check(recorded, {"-x"}, jobs);
    EXPECT_EQ(result.exit_status, 1) << result.standard_error;
    EXPECT_EQ(result.standard_output, "missing data/b\nmissing data/sub/c\n" + Summary(3, 0, 2, 0));
    EXPECT_EQ(result.standard_error, "");
  }
  EXPECT_EQ(umount2(dir_.Abs("tree/data").c_str(), MNT_DETACH), 0);
}

}  // namespace
