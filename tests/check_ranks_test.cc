// End-to-end checks by payload-mpi against payload: for a table of trees
// and manifests (unchanged, changed files, missing and added ones, names
// that are not UTF-8, excludes, parts, unreadable entries, a manifest not
// in path order or not in the compact form, -z, -q, -x and -m -), a check
// on 1, 2, 3 and 5 ranks gives the report, the exit status and the log
// lines (time stamps aside) that `payload --check -j 1` gives. The other
// ranks make the records as text and rank 0 compares them with the
// manifest's own bytes, so every way a text can fail to match is here.
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "files/scoped_temp_dir.h"
#include "tests/run_harness.h"
#include "tests/tmpfs_tree.h"

namespace {

using run_harness::RunOptions;
using run_harness::RunResult;
using tmpfs_tree::Entry;
using tmpfs_tree::Order;
using tmpfs_tree::TmpfsTree;

// A manifest as payload wrote it, made into the one checked.
using ManifestChange = std::function<std::string(const std::string& manifest)>;

struct CheckCase {
  const char* name;
  // The tree recorded, then the tree checked.
  std::vector<Entry> recorded;
  std::vector<Entry> checked;
  // The check's arguments besides --check, -j and -m.
  std::vector<std::string> arguments = {};
  ManifestChange change = nullptr;
  bool from_standard_input = false;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// A few directories of many small files, names that sort around "/" and
// a file large enough to be shared out: runs of records and the entries
// between them.
std::vector<Entry> BaseTree() {
  std::vector<Entry> entries;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 200; ++f) {
      char name[32];
      snprintf(name, sizeof name, "d%d/f%d", d, 1000 + f);
      entries.push_back({Entry::kFile, name, name});
    }
  }
  for (const char* name : {"a b", "a.b", "a/x", "a0", "top.txt", "d1/sub/deep/g"}) {
    entries.push_back({Entry::kFile, name, name});
  }
  entries.push_back({Entry::kFile, "large", std::string(3 << 20, 'l')});
  return entries;
}

// `entries` with the data of each entry at `paths` replaced.
std::vector<Entry> Changed(std::vector<Entry> entries, const std::vector<std::string>& paths) {
  for (Entry& entry : entries) {
    for (const std::string& path : paths) {
      if (entry.path == path) entry.data += " changed";
    }
  }
  return entries;
}

// `entries` without those at `paths` and with `added`.
std::vector<Entry> Without(std::vector<Entry> entries, const std::vector<std::string>& paths,
                           const std::vector<Entry>& added = {}) {
  std::vector<Entry> kept;
  for (Entry& entry : entries) {
    bool drop = false;
    for (const std::string& path : paths) drop = drop || entry.path == path;
    if (!drop) kept.push_back(std::move(entry));
  }
  kept.insert(kept.end(), added.begin(), added.end());
  return kept;
}

// The records of a manifest as payload writes it, in the opposite order:
// a manifest not in path order, which a check reads whole and sorts.
std::string Reversed(const std::string& manifest) {
  const size_t begin = manifest.find('[') + 1;
  const size_t end = manifest.rfind(']');
  std::vector<std::string> records;
  for (size_t at = begin; at < end;) {
    const size_t close = manifest.find('}', at);
    records.push_back(manifest.substr(at, close + 1 - at));
    at = close + 2;  // past "},"
  }
  std::string files;
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (!files.empty()) files += ',';
    files += *record;
  }
  return manifest.substr(0, begin) + files + manifest.substr(end);
}

// The same records with a space between them: not the compact form a run
// writes, so that no record's bytes are at hand.
std::string Spaced(const std::string& manifest) {
  std::string spaced;
  for (size_t at = 0; at < manifest.size(); ++at) {
    spaced += manifest[at];
    if (manifest[at] == '}' && at + 1 < manifest.size() && manifest[at + 1] == ',') {
      spaced += ", ";
      ++at;
    }
  }
  return spaced;
}

std::vector<CheckCase> Cases() {
  const std::vector<Entry> base = BaseTree();
  std::vector<Entry> odd = base;
  for (const char* name : {"n\xff", "n\xc3(", "n\xef\xbf\xbd", "d1/\xfe" "x", "d2/f1100\xff"}) {
    odd.push_back({Entry::kFile, name, name});
  }
  std::vector<Entry> locked = base;
  locked.push_back({Entry::kFile, "lock/inner", "i"});
  locked.push_back({Entry::kFile, "lock.txt", "t"});
  std::vector<Entry> locked_now = Without(locked, {"lock/inner", "lock.txt", "d0/f1100"},
                                          {{Entry::kLockedDir, "lock", ""},
                                           {Entry::kFile, "lock/inner", "i"},
                                           {Entry::kLockedFile, "lock.txt", "t"},
                                           {Entry::kLockedFile, "d0/f1100", "d0/f1100"}});
  const std::vector<Entry> changed = Changed(base, {"d0/f1003", "d1/f1150", "a b", "large"});
  const std::vector<Entry> moved =
      Without(base, {"d0/f1000", "d1/f1199", "a/x", "d1/sub/deep/g"},
              {{Entry::kFile, "d0/new", "n"}, {Entry::kFile, "a-b", "n"},
               {Entry::kFile, "d2/f1100.5", "n"}, {Entry::kFile, "zz", "z"}});
  return {
      {"Unchanged", base, base},
      {"ChangedFiles", base, changed},
      {"MissingAndAdded", base, moved},
      {"NamesThatAreNotText", odd,
       Changed(Without(odd, {"n\xc3("}, {{Entry::kFile, "n\xc3)", "other"}}),
               {"n\xff", "d2/f1100\xff"})},
      {"Excludes", base, Changed(moved, {"d1/f1001"}),
       {"--exclude=f10?0", "--exclude=./d1/sub", "--exclude", "a?x"}},
      {"Parts", base, changed, {"d1", "a b", "d0/f1003"}},
      {"UnreadableFileAndDirectory", locked, locked_now},
      {"NotInPathOrder", base, moved, {}, &Reversed},
      {"NotCompact", base, changed, {}, &Spaced},
      {"NullEnded", odd, Changed(odd, {"n\xff"}), {"-z"}},
      {"Quiet", base, changed, {"-q"}},
      {"OneFileSystem", base, moved, {"-x"}},
      {"FromStandardInput", base, changed, {}, nullptr, true},
  };
}

class CheckRanksTest : public testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty()) << "no scratch directory on tmpfs under /dev/shm";
    // As root, the runs drop to nobody so that locked entries stay locked.
    as_nobody_ = geteuid() == 0;
    uid_t uid;
    gid_t gid;
    if (as_nobody_ && !files::LookUpNobody(&uid, &gid)) GTEST_SKIP() << "no user nobody to run as";
    payload_ = tree_.CopyBinary(PAYLOAD_BINARY);
    mpi_ = tree_.CopyBinary(PAYLOAD_MPI_BINARY);
    ASSERT_FALSE(payload_.empty() || mpi_.empty()) << "cannot copy the binaries";
  }

  // payload with `arguments`, or payload-mpi on `ranks` ranks.
  RunResult Run(int ranks, const std::vector<std::string>& arguments,
                std::optional<std::string> standard_input = std::nullopt) {
    RunOptions options;
    options.as_nobody = as_nobody_;
    options.timeout_seconds = 60;
    options.standard_input = std::move(standard_input);
    std::string binary = payload_;
    if (ranks > 0) {
      binary = MPIRUN_BINARY;
      options.arguments = {"--quiet", "--oversubscribe", "--allow-run-as-root", "--mca", "btl",
                           "self,vader", "-x", "ASAN_OPTIONS=detect_leaks=0", "-np",
                           std::to_string(ranks), mpi_};
    }
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    RunResult result = run_harness::RunTool(binary, tree_.path(), options);
    EXPECT_TRUE(result.started) << "could not start " << binary;
    EXPECT_FALSE(result.timed_out) << "the run did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  TmpfsTree tree_;
  bool as_nobody_ = false;
  std::string payload_;
  std::string mpi_;
};

TEST_P(CheckRanksTest, RanksReportWhatOneThreadReports) {
  const CheckCase& c = GetParam();
  ASSERT_TRUE(tree_.Make(c.recorded, Order::kAsListed));
  const std::string written = tree_.out() + "/written.json";
  unlink(written.c_str());
  ASSERT_EQ(Run(0, {"-j", "1", "-m", written}).exit_status, 1);
  std::string manifest;
  ASSERT_TRUE(files::ReadTestFile(written, &manifest));
  if (c.change) manifest = c.change(manifest);
  const std::string checked = tree_.out() + "/checked.json";
  ASSERT_TRUE(files::WriteTestFile(checked, manifest));
  ASSERT_TRUE(tree_.Make(c.checked, Order::kReversed));

  std::vector<std::string> arguments = {"--check", "-j", "1", "-m",
                                        c.from_standard_input ? "-" : checked};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  std::optional<std::string> input;
  if (c.from_standard_input) input = manifest;
  const RunResult reference = Run(0, arguments, input);
  // The case checks what it says: a report of differences where the tree
  // changed, none where it did not.
  EXPECT_EQ(reference.exit_status, std::string(c.name) == "Unchanged" ? 0 : 1)
      << reference.standard_error;
  const bool quiet = std::string(c.name) == "Quiet";
  EXPECT_EQ(reference.standard_output.empty(), quiet) << reference.standard_output;
  for (const int ranks : {1, 2, 3, 5}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const RunResult job = Run(ranks, arguments, input);
    EXPECT_EQ(job.exit_status, reference.exit_status) << job.standard_error;
    EXPECT_EQ(job.standard_output, reference.standard_output);
    EXPECT_EQ(run_harness::LinesWithoutTimes(job.standard_error),
              run_harness::LinesWithoutTimes(reference.standard_error));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, CheckRanksTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
