// End-to-end runs of the built tool on trees whose walk takes decisions
// that depend on order: links fanning out past the bound on entering one
// directory, cycles, names that sort around "/", a directory of thousands
// of mixed entries, directories that cannot be listed. Each tree gives one
// answer (the manifest, the check's report and the log lines, time stamps
// aside) for one, two and eight threads and whichever order the file
// system lists its directories in; some of the answers are also known
// exactly: the bound admits paths in byte order, the real path always,
// and every message comes at its place in path order.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "tests/run_harness.h"
#include "tests/tmpfs_tree.h"

namespace {

using run_harness::ExpectedFile;
using run_harness::ExpectedManifest;
using run_harness::RunOptions;
using run_harness::RunResult;
using tmpfs_tree::Entry;
using tmpfs_tree::Order;
using tmpfs_tree::TmpfsTree;

constexpr char kReadError[] = "Could not read ";
constexpr char kOverentered[] = "Not walked, directory already entered 16 times: ";
constexpr char kEmptyManifest[] =
    "{\"block_size\":4096,\"files\":[],\"format\":\"treehash\",\"hash_block_size\":4096}";

// A message the tool must log: its text up to the path, and the path
// relative to the tree (shown as the walk reaches it, "<tree>/./path").
struct Message {
  const char* text;
  std::string relative;
};

struct TreeCase {
  const char* name;
  std::vector<Entry> entries;
  // When not empty, exactly the records the manifest must hold.
  std::vector<ExpectedFile> records;
  // When set, exactly the ERROR and WARNING messages, in this order.
  bool exact_messages = false;
  std::vector<Message> messages;
  // The tree reaches the bound: at least one path is refused for it.
  bool reaches_bound = false;
};

// prefix and number, the number padded with zeros to `width` digits.
std::string Numbered(const char* prefix, int number, int width) {
  char text[64];
  snprintf(text, sizeof text, "%s%0*d", prefix, width, number);
  return text;
}

TreeCase NamesAroundTheSeparator() {
  TreeCase c{"NamesAroundTheSeparator", {}, {}, true, {}};
  c.entries = {{Entry::kFile, "a b", "1"}, {Entry::kFile, "a-b", "2"}, {Entry::kDir, "a", ""},
               {Entry::kFile, "a/x", "3"}, {Entry::kFile, "a.b", "4"}, {Entry::kFile, "a0", "5"}};
  c.records = {{"a b", "1"}, {"a-b", "2"}, {"a.b", "4"}, {"a/x", "3"}, {"a0", "5"}};
  return c;
}

// target/f and 20 links to target: the real path is always walked, and
// of the paths through links the first 16 in byte order.
TreeCase BoundInByteOrder() {
  TreeCase c{"BoundInByteOrder", {}, {}, true, {}, true};
  for (int i = 1; i <= 20; ++i) c.entries.push_back({Entry::kLink, Numbered("l", i, 2), "target"});
  c.entries.push_back({Entry::kFile, "target/f", "t"});
  for (int i = 1; i <= 16; ++i) c.records.push_back({Numbered("l", i, 2) + "/f", "t"});
  c.records.push_back({"target/f", "t"});
  for (int i = 17; i <= 20; ++i) c.messages.push_back({kOverentered, Numbered("l", i, 2)});
  return c;
}

// A directory inside a link's subtree is entered through a link too:
// target/sub is entered by l01/sub to l16/sub, which sort before every
// s.. link to it, so all of those are refused.
TreeCase BoundCountsDirectoriesBelowALink() {
  TreeCase c{"BoundCountsDirectoriesBelowALink", {}, {}, true, {}, true};
  for (int i = 1; i <= 20; ++i)
    c.entries.push_back({Entry::kLink, Numbered("s", i, 2), "target/sub"});
  c.entries.push_back({Entry::kFile, "target/f", "t"});
  c.entries.push_back({Entry::kFile, "target/sub/g", "g"});
  for (int i = 1; i <= 20; ++i) c.entries.push_back({Entry::kLink, Numbered("l", i, 2), "target"});
  for (int i = 1; i <= 16; ++i) {
    c.records.push_back({Numbered("l", i, 2) + "/f", "t"});
    c.records.push_back({Numbered("l", i, 2) + "/sub/g", "g"});
  }
  c.records.push_back({"target/f", "t"});
  c.records.push_back({"target/sub/g", "g"});
  for (int i = 17; i <= 20; ++i) c.messages.push_back({kOverentered, Numbered("l", i, 2)});
  for (int i = 1; i <= 20; ++i) c.messages.push_back({kOverentered, Numbered("s", i, 2)});
  return c;
}

// Six levels, each linking twice to the next: 32 paths through links
// reach the last one.
TreeCase LinksFanningOut() {
  TreeCase c{"LinksFanningOut", {}, {}, false, {}, true};
  for (int level = 1; level <= 6; ++level) {
    const std::string dir = Numbered("d", level, 1);
    c.entries.push_back({Entry::kFile, dir + "/f", dir});
    if (level < 6) {
      const std::string next = Numbered("../d", level + 1, 1);
      c.entries.push_back({Entry::kLink, dir + "/p", next});
      c.entries.push_back({Entry::kLink, dir + "/q", next});
    }
  }
  return c;
}

TreeCase Cycles() {
  TreeCase c{"Cycles", {}, {}, true, {}};
  c.entries = {{Entry::kFile, "c/a.txt", "a"},
               {Entry::kFile, "c/sub/b.txt", "b"},
               {Entry::kLink, "c/sub/up", ".."},
               {Entry::kLink, "c/sub/self", "."},
               {Entry::kLink, "c/alias", "sub"},
               {Entry::kFile, "c/sub/deep/g.txt", "g"},
               {Entry::kLink, "c/sub/deep/back", "../.."},
               {Entry::kLink, "c/sub/deep/top", "../../.."},
               {Entry::kLink, "c/loop1", "loop2"},
               {Entry::kLink, "c/loop2", "loop1"}};
  c.records = {{"c/a.txt", "a"},
               {"c/alias/b.txt", "b"},
               {"c/alias/deep/g.txt", "g"},
               {"c/sub/b.txt", "b"},
               {"c/sub/deep/g.txt", "g"}};
  c.messages = {{kReadError, "c/loop1"}, {kReadError, "c/loop2"}};
  return c;
}

// Files, subdirectories, links to both, a file that cannot be read, a
// pipe and dangling links: 3,004 entries in one directory.
TreeCase ThousandsOfMixedEntries() {
  TreeCase c{"ThousandsOfMixedEntries", {}, {}, true, {}};
  for (int i = 0; i < 2400; ++i)
    c.entries.push_back({Entry::kFile, Numbered("big/f", i, 4), std::to_string(i % 7)});
  for (int i = 0; i < 200; ++i)
    c.entries.push_back({Entry::kFile, Numbered("big/d", i, 3) + "/x", std::to_string(i)});
  for (int i = 0; i < 250; ++i)
    c.entries.push_back({Entry::kLink, Numbered("big/l", i, 3), Numbered("f", i * 9, 4)});
  for (int i = 0; i < 150; ++i)
    c.entries.push_back({Entry::kLink, Numbered("big/m", i, 3), Numbered("d", i, 3)});
  c.entries.push_back({Entry::kLink, "big/gone1", "none"});
  c.entries.push_back({Entry::kLockedFile, "big/locked", "hidden"});
  c.entries.push_back({Entry::kFifo, "big/pipe", ""});
  c.entries.push_back({Entry::kLink, "big/gone2", "none"});
  c.messages = {{kReadError, "big/gone1"},
                {kReadError, "big/gone2"},
                {kReadError, "big/locked"},
                {kReadError, "big/pipe"}};
  return c;
}

// Directories that cannot be listed (directly, below another directory,
// and through links) are each logged at their place in path order among
// the files' messages.
TreeCase UnlistableDirectories() {
  TreeCase c{"UnlistableDirectories", {}, {}, true, {}};
  c.entries = {{Entry::kFile, "u/a.txt", "a"},   {Entry::kLockedDir, "u/b", ""},
               {Entry::kFile, "u/b/inner", "i"}, {Entry::kLockedFile, "u/c.txt", "c"},
               {Entry::kLockedDir, "u/d/e", ""}, {Entry::kFile, "u/d/e/inner", "i"},
               {Entry::kFile, "u/d/f.txt", "f"}, {Entry::kLink, "u/l", "b"},
               {Entry::kLink, "u/m", "d/e"},     {Entry::kFile, "u/z.txt", "z"}};
  c.records = {{"u/a.txt", "a"}, {"u/d/f.txt", "f"}, {"u/z.txt", "z"}};
  c.messages = {{kReadError, "u/b"},
                {kReadError, "u/c.txt"},
                {kReadError, "u/d/e"},
                {kReadError, "u/l"},
                {kReadError, "u/m"}};
  return c;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// What a run and a check of one tree give, the log lines without their
// time stamps (the rest of the prefix, the source position, is kept).
struct Outcome {
  int run_status = -1;
  std::string manifest;
  std::vector<std::string> run_log;
  std::vector<run_harness::LogEntry> run_entries;  // the same lines, split
  int check_status = -1;
  std::string report;
  std::vector<std::string> check_log;
};

std::vector<std::string> LinesWithoutTimes(const RunResult& result) {
  for (const auto& entry : run_harness::ParseLogLines(result.standard_error)) {
    EXPECT_NE(entry.severity, "unparsed") << "not a log line: " << entry.message;
  }
  return run_harness::LinesWithoutTimes(result.standard_error);
}

class WalkTest : public testing::TestWithParam<TreeCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty()) << "no scratch directory on tmpfs under /dev/shm";
    // As root, the runs drop to nobody so that locked entries stay locked;
    // the tool is copied where nobody may run it.
    as_nobody_ = geteuid() == 0;
    uid_t uid;
    gid_t gid;
    if (as_nobody_ && !files::LookUpNobody(&uid, &gid)) GTEST_SKIP() << "no user nobody to run as";
    binary_ = tree_.CopyBinary(PAYLOAD_BINARY);
    ASSERT_FALSE(binary_.empty()) << "cannot copy " << PAYLOAD_BINARY;
    ASSERT_TRUE(files::WriteTestFile(tree_.out() + "/empty.json", kEmptyManifest));
  }

  RunResult Run(std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.as_nobody = as_nobody_;
    options.timeout_seconds = 60;
    std::string binary = binary_;
    if (ranks_ > 0) {
      // The job's launcher runs the tool on `ranks_` ranks, quiet itself.
      std::vector<std::string> launch = {"--quiet",
                                         "--oversubscribe",
                                         "--allow-run-as-root",
                                         "--mca",
                                         "btl",
                                         "self,vader",
                                         "-x",
                                         "ASAN_OPTIONS=detect_leaks=0",
                                         "-np",
                                         std::to_string(ranks_),
                                         mpi_binary_};
      launch.insert(launch.end(), options.arguments.begin(), options.arguments.end());
      options.arguments = std::move(launch);
      binary = MPIRUN_BINARY;
    }
    RunResult result = run_harness::RunTool(binary, tree_.path(), options);
    EXPECT_TRUE(result.started) << "could not start " << binary_;
    EXPECT_FALSE(result.timed_out) << "the run did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  // A run with its manifest beside the tree, then a check against an empty
  // manifest, which reports every file as added and counts the unreadable.
  Outcome Observe(unsigned jobs) {
    const std::string manifest = tree_.out() + "/payload.json";
    unlink(manifest.c_str());
    Outcome outcome;
    const RunResult run = Run({"-j", std::to_string(jobs), "-m", manifest});
    outcome.run_status = run.exit_status;
    EXPECT_EQ(run.standard_output, "");
    outcome.run_log = LinesWithoutTimes(run);
    outcome.run_entries = run_harness::ParseLogLines(run.standard_error);
    EXPECT_TRUE(files::ReadTestFile(manifest, &outcome.manifest)) << "no manifest";
    const RunResult check =
        Run({"--check", "-j", std::to_string(jobs), "-m", tree_.out() + "/empty.json"});
    outcome.check_status = check.exit_status;
    outcome.report = check.standard_output;
    outcome.check_log = LinesWithoutTimes(check);
    return outcome;
  }

  void ExpectSame(const Outcome& actual, const Outcome& reference) {
    EXPECT_EQ(actual.run_status, reference.run_status);
    EXPECT_EQ(actual.manifest, reference.manifest);
    EXPECT_EQ(actual.run_log, reference.run_log);
    EXPECT_EQ(actual.check_status, reference.check_status);
    EXPECT_EQ(actual.report, reference.report);
    EXPECT_EQ(actual.check_log, reference.check_log);
  }

  std::string Walked(const std::string& relative) const { return tree_.path() + "/./" + relative; }

  TmpfsTree tree_;
  std::string binary_;
  bool as_nobody_ = false;
  // When not 0, the runs are of payload-mpi on this many ranks.
  int ranks_ = 0;
  std::string mpi_binary_;
};

TEST_P(WalkTest, OneAnswerForAnyThreadsAndListingOrder) {
  const TreeCase& c = GetParam();
  ASSERT_TRUE(tree_.Make(c.entries, Order::kAsListed));
  const std::vector<tmpfs_tree::Listing> as_listed = tree_.Listings();
  const Outcome reference = Observe(1);
  EXPECT_EQ(reference.run_status, 1);
  EXPECT_EQ(reference.check_status, 1);  // every file added
  EXPECT_NE(reference.manifest.find("\"path\""), std::string::npos) << "nothing recorded";
  for (unsigned jobs : {2u, 8u}) {
    SCOPED_TRACE("-j " + std::to_string(jobs) + ", as listed");
    ExpectSame(Observe(jobs), reference);
  }

  // The same tree made in the reverse order: the positive control shows
  // that every directory of two entries or more is now listed otherwise.
  ASSERT_TRUE(tree_.Make(c.entries, Order::kReversed));
  const std::vector<tmpfs_tree::Listing> reversed = tree_.Listings();
  ASSERT_EQ(reversed.size(), as_listed.size());
  for (size_t i = 0; i < reversed.size(); ++i) {
    SCOPED_TRACE("listing of " + reversed[i].dir);
    ASSERT_EQ(reversed[i].dir, as_listed[i].dir);
    std::vector<std::string> sorted_before = as_listed[i].names;
    std::vector<std::string> sorted_after = reversed[i].names;
    std::sort(sorted_before.begin(), sorted_before.end());
    std::sort(sorted_after.begin(), sorted_after.end());
    EXPECT_EQ(sorted_after, sorted_before);
    if (reversed[i].names.size() >= 2) {
      EXPECT_NE(reversed[i].names, as_listed[i].names);
    }
  }
  for (unsigned jobs : {1u, 8u}) {
    SCOPED_TRACE("-j " + std::to_string(jobs) + ", listed in reverse");
    ExpectSame(Observe(jobs), reference);
  }

  // What is known of the answer exactly.
  if (!c.records.empty()) {
    EXPECT_EQ(reference.manifest, ExpectedManifest(c.records));
  }
  std::vector<std::string> messages;
  bool bound_reached = false;
  for (const auto& entry : reference.run_entries) {
    messages.push_back(entry.message);
    if (entry.message.rfind(kOverentered, 0) == 0) bound_reached = true;
  }
  if (c.exact_messages) {
    std::vector<std::string> expected;
    for (const Message& m : c.messages) expected.push_back(m.text + Walked(m.relative));
    EXPECT_EQ(messages, expected);
  }
  if (!c.records.empty() && c.exact_messages) {
    // The check reports every record as added and every entry it could not
    // read (a directory it could not list too) as unreadable, in path
    // order, and counts them.
    std::vector<std::pair<std::string, std::string>> lines;  // (path, line)
    for (const ExpectedFile& record : c.records) {
      lines.emplace_back(record.json_path, "added " + record.json_path + "\n");
    }
    size_t unreadable = 0;
    for (const Message& m : c.messages) {
      if (std::string(m.text) != kReadError) continue;
      lines.emplace_back(m.relative, "unreadable " + m.relative + "\n");
      ++unreadable;
    }
    std::sort(lines.begin(), lines.end());
    std::string report;
    for (const auto& line : lines) report += line.second;
    report +=
        "files checked: 0, changed: 0, missing: 0, added: " + std::to_string(c.records.size()) +
        ", unreadable: " + std::to_string(unreadable) + "\n";
    EXPECT_EQ(reference.report, report);
  }
  EXPECT_EQ(bound_reached, c.reaches_bound);
}

#ifdef PAYLOAD_MPI_BINARY
// The same trees on the ranks of an MPI job, ranks with one thread and
// with two, rank 0 walking beside the others and (from 8 ranks) only
// joining: every rank lists directories, and links, cycles and the bound
// meet across what different ranks listed. The same manifest, report and
// log lines as one thread gives; only a run's status differs, 0 for a
// manifest written (as a job's launcher takes it) where payload says 1.
TEST_P(WalkTest, RanksGiveWhatOneThreadGives) {
  const TreeCase& c = GetParam();
  ASSERT_TRUE(tree_.Make(c.entries, Order::kReversed));
  const Outcome reference = Observe(1);
  ASSERT_EQ(reference.run_status, 1);
  mpi_binary_ = tree_.CopyBinary(PAYLOAD_MPI_BINARY);
  ASSERT_FALSE(mpi_binary_.empty()) << "cannot copy " << PAYLOAD_MPI_BINARY;
  for (const auto& [ranks, jobs] : {std::pair{1, 1u}, std::pair{2, 1u}, std::pair{3, 1u},
                                    std::pair{5, 1u}, std::pair{3, 2u}, std::pair{9, 1u}}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks of -j " + std::to_string(jobs));
    ranks_ = ranks;
    Outcome outcome = Observe(jobs);
    EXPECT_EQ(outcome.run_status, 0);
    outcome.run_status = reference.run_status;
    ExpectSame(outcome, reference);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Trees, WalkTest,
                         testing::Values(NamesAroundTheSeparator(), BoundInByteOrder(),
                                         BoundCountsDirectoriesBelowALink(), LinksFanningOut(),
                                         Cycles(), ThousandsOfMixedEntries(),
                                         UnlistableDirectories()),
                         [](const testing::TestParamInfo<TreeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
