// End-to-end checks of the built tool: `payload --check` in temporary
// trees against manifests written by a run, or handed to it, with its
// report, its log lines and its exit status.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "tests/run_harness.h"

namespace {

using run_harness::LogEntry;
using run_harness::RunOptions;
using run_harness::RunResult;
using run_harness::TempTree;

constexpr char kHashA[] = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";  // "abc"

std::string Summary(int recorded, int changed, int missing, int added, int unreadable = 0) {
  return "files checked: " + std::to_string(recorded) + ", changed: " + std::to_string(changed) +
         ", missing: " + std::to_string(missing) + ", added: " + std::to_string(added) +
         ", unreadable: " + std::to_string(unreadable) + "\n";
}

std::string ManifestOf(const std::string& files, const std::string& block_size = "4096",
                       const std::string& format = "\"treehash\"") {
  return "{\"block_size\":" + block_size + ",\"files\":" + files + ",\"format\":" + format +
         ",\"hash_block_size\":4096}";
}

class CheckTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tree_.path().empty()) << "no temporary directory"; }

  static RunResult Start(const std::string& directory, const RunOptions& options) {
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, directory, options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the tool did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }
  // A run that must write its manifest.
  static void RecordIn(const std::string& directory) {
    const RunResult run = Start(directory, RunOptions());
    ASSERT_EQ(run.exit_status, 1) << run.standard_error;
  }
  static RunResult CheckIn(const std::string& directory, RunOptions options = RunOptions()) {
    options.arguments = {"--check"};
    return Start(directory, options);
  }
  void Record() { RecordIn(tree_.path()); }
  RunResult Check(const RunOptions& options = RunOptions()) {
    return CheckIn(tree_.path(), options);
  }

  static std::vector<std::string> Messages(const RunResult& result, const char* severity) {
    std::vector<std::string> messages;
    for (const LogEntry& entry : run_harness::ParseLogLines(result.standard_error)) {
      EXPECT_NE(entry.severity, "unparsed") << "a broken log line: " << entry.message;
      if (entry.severity == severity) messages.push_back(entry.message);
    }
    return messages;
  }

  TempTree tree_;
};

TEST_F(CheckTest, CleanTreeMatchesAndIsLeftAsItWas) {
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  ASSERT_TRUE(tree_.WriteFile("sub/big", std::string(3 * 4096 + 1, 'x')));
  ASSERT_TRUE(tree_.WriteFile("empty", ""));
  Record();
  std::string manifest;
  ASSERT_TRUE(tree_.ReadFile("payload.json", &manifest));
  const std::vector<std::string> names = tree_.ListNames();

  RunResult result = Check();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, Summary(3, 0, 0, 0));
  EXPECT_EQ(result.standard_error, "");
  std::string after;
  ASSERT_TRUE(tree_.ReadFile("payload.json", &after));
  EXPECT_EQ(after, manifest);
  EXPECT_EQ(tree_.ListNames(), names);

  // A second run lists the first manifest; the check leaves that record out.
  Record();
  result = Check();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, Summary(3, 0, 0, 0));
}

// The tree a.txt, b, sub/c and sub/d is recorded, then changed, and
// checked: in place, or elsewhere, in a copy of its files that is handed
// the manifest (the records hold paths relative to the tree, so a check
// can be made wherever the files are).
TEST_F(CheckTest, EachKindOfDifferenceAloneAndTogether) {
  const struct {
    const char* name;
    bool elsewhere;  // checked in a copy of the files holding the manifest
    std::function<bool(const TempTree&)> change;
    int exit_status;
    std::string report;
  } cases[] = {
      {"content changed, same size", false,
       [](const TempTree& t) { return t.WriteFile("sub/c", "SEA"); }, 1,
       "changed sub/c\n" + Summary(4, 1, 0, 0)},
      {"file removed", false, [](const TempTree& t) { return unlink(t.Abs("b").c_str()) == 0; }, 1,
       "missing b\n" + Summary(4, 0, 1, 0)},
      {"file added", false, [](const TempTree& t) { return t.WriteFile("a/new", "n"); }, 1,
       "added a/new\n" + Summary(4, 0, 0, 1)},
      {"file replaced by a directory", false,
       [](const TempTree& t) {
         return unlink(t.Abs("b").c_str()) == 0 && t.WriteFile("b/x", "bee");
       },
       1, "missing b\nadded b/x\n" + Summary(4, 0, 1, 1)},
      {"all together, in path order", false,
       [](const TempTree& t) {
         return t.WriteFile("sub/c", "sea, changed") && unlink(t.Abs("b").c_str()) == 0 &&
                t.WriteFile("a/new", "n") && t.WriteFile("zz", "z");
       },
       1, "added a/new\nmissing b\nchanged sub/c\nadded zz\n" + Summary(4, 1, 1, 2)},
      {"the same files elsewhere", true, [](const TempTree&) { return true; }, 0,
       Summary(4, 0, 0, 0)},
      {"changed files elsewhere", true,
       [](const TempTree& t) { return t.WriteFile("sub/d", "DEE") && t.WriteFile("f", "f"); }, 1,
       "added f\nchanged sub/d\n" + Summary(4, 1, 0, 1)},
  };
  const auto fill = [](const TempTree& t) {
    return t.WriteFile("a.txt", "abc") && t.WriteFile("b", "bee") && t.WriteFile("sub/c", "sea") &&
           t.WriteFile("sub/d", "dee");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    ASSERT_TRUE(fill(tree));
    RecordIn(tree.path());
    std::optional<TempTree> copy;
    const TempTree* checked = &tree;
    if (c.elsewhere) {
      copy.emplace();
      std::string manifest;
      ASSERT_TRUE(tree.ReadFile("payload.json", &manifest));
      ASSERT_TRUE(fill(*copy) && copy->WriteFile("payload.json", manifest));
      checked = &*copy;
    }
    ASSERT_TRUE(c.change(*checked));
    const RunResult result = CheckIn(checked->path());
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.standard_output, c.report);
    EXPECT_EQ(result.standard_error, "");
  }
}

// The records of a manifest text, each "{...}" of its "files" array, in
// the order they stand (the names used here hold no brace).
std::vector<std::string> RecordsOf(const std::string& manifest) {
  std::vector<std::string> records;
  const size_t start = manifest.find("\"files\":[") + 9;
  const size_t end = manifest.find("]", start);
  for (size_t at = start; at < end;) {
    const size_t close = manifest.find('}', at);
    records.push_back(manifest.substr(at, close + 1 - at));
    at = close + 2;  // past "},"
  }
  return records;
}

std::string WithRecords(const std::vector<std::string>& records) {
  std::string files = "[";
  for (size_t i = 0; i < records.size(); ++i) files += (i > 0 ? "," : "") + records[i];
  return ManifestOf(files + "]");
}

// A manifest in path order is read a record at a time as it is compared;
// one that is not (here the same records, the first moved last) is read whole and
// sorted. Both give the same report, status and log lines, for every way
// of checking: the whole tree, parts, excludes, -x, -z, -q, and a manifest
// read from a pipe. Paths twice are refused either way.
TEST_F(CheckTest, TheStreamAndTheSortGiveTheSameReport) {
  for (const char* name : {"a", "a b", "a.txt", "a0", "d/x", "d/y", "d.txt", "build/o1",
                           "build/o2", "src/s", "n\xff", "n\xfe"}) {
    ASSERT_TRUE(tree_.WriteFile(name, name));
  }
  Record();
  std::string in_order;
  ASSERT_TRUE(tree_.ReadFile("payload.json", &in_order));
  std::vector<std::string> records = RecordsOf(in_order);
  ASSERT_EQ(records.size(), 12u) << in_order;
  ASSERT_EQ(WithRecords(records), in_order);
  // The first record moved to the end. Records of one text (names that
  // are not UTF-8 meet on U+FFFD) keep their order, which pairs them with
  // the files found.
  std::vector<std::string> rotated(records.begin() + 1, records.end());
  rotated.push_back(records.front());
  const std::string out_of_order = WithRecords(rotated);
  std::string spaced_out = in_order;
  for (size_t at = spaced_out.find("},{"); at != std::string::npos;
       at = spaced_out.find("},{", at + 4)) {
    spaced_out.insert(at + 2, "\n ");
  }
  ASSERT_NE(spaced_out, in_order);
  // Differences of each kind, in parts and below the excluded directory.
  ASSERT_TRUE(tree_.WriteFile("a.txt", "changed") && tree_.WriteFile("d/new", "n") &&
              tree_.WriteFile("build/o3", "o") && unlink(tree_.Abs("src/s").c_str()) == 0 &&
              unlink(tree_.Abs("d/y").c_str()) == 0);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool from_pipe;
  } kWays[] = {
      {"the whole tree", {}, false},
      {"parts", {"d", "a.txt", "src"}, false},
      {"excludes", {"--exclude=build", "--exclude=a?"}, false},
      {"one file system", {"-x"}, false},
      {"-z", {"-z"}, false},
      {"-q", {"-q"}, false},
      {"-j 8", {"-j", "8"}, false},
      {"from a pipe", {"-m", "-"}, true},
      {"from a pipe, parts", {"-m", "-", "d"}, true},
  };
  const auto check = [this](const std::vector<std::string>& arguments, bool from_pipe,
                            const std::string& manifest) {
    RunOptions options;
    options.arguments = {"--check"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    if (from_pipe) {
      options.standard_input = manifest;
    } else {
      EXPECT_TRUE(tree_.WriteFile("payload.json", manifest));
    }
    return Start(tree_.path(), options);
  };
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    const RunResult streamed = check(way.arguments, way.from_pipe, in_order);
    const RunResult sorted = check(way.arguments, way.from_pipe, out_of_order);
    // In order, but not in the compact form a run writes: judged by the
    // JSON library and read again by hand, not scanned.
    const RunResult spaced = check(way.arguments, way.from_pipe, spaced_out);
    EXPECT_EQ(streamed.exit_status, 1);
    EXPECT_EQ(sorted.exit_status, streamed.exit_status);
    EXPECT_EQ(sorted.standard_output, streamed.standard_output);
    EXPECT_EQ(Messages(sorted, "ERROR"), Messages(streamed, "ERROR"));
    EXPECT_EQ(Messages(sorted, "WARNING"), Messages(streamed, "WARNING"));
    EXPECT_EQ(spaced.exit_status, streamed.exit_status);
    EXPECT_EQ(spaced.standard_output, streamed.standard_output);
    EXPECT_EQ(Messages(spaced, "ERROR"), Messages(streamed, "ERROR"));
    EXPECT_EQ(Messages(spaced, "WARNING"), Messages(streamed, "WARNING"));
    EXPECT_EQ(streamed.standard_output.empty(), way.arguments == std::vector<std::string>{"-q"});
  }
  // The first report in full, so that the two cannot agree on nothing.
  EXPECT_EQ(check({}, false, in_order).standard_output,
            "changed a.txt\nadded build/o3\nadded d/new\nmissing d/y\nmissing src/s\n" +
                Summary(12, 1, 2, 2));
  // A path twice: refused, in order or not, with the line that names it.
  std::vector<std::string> twice = records;
  twice.insert(twice.begin() + 3, records[3]);
  std::vector<std::string> twice_rotated(twice.begin() + 1, twice.end());
  twice_rotated.push_back(twice.front());
  for (const std::string& manifest : {WithRecords(twice), WithRecords(twice_rotated)}) {
    const RunResult refused = check({}, false, manifest);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.standard_output, "");
    const std::vector<std::string> errors = Messages(refused, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << refused.standard_error;
    EXPECT_NE(errors[0].find("is not a manifest of this tool: line 1, column "), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("is also recorded at files["), std::string::npos) << errors[0];
  }
}

TEST_F(CheckTest, UnreadableEntriesAreDifferencesAndLogged) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the tree to user nobody";
  if (!files::LookUpNobody(&uid, &gid)) GTEST_SKIP() << "no user nobody to run as";
  ASSERT_TRUE(tree_.WriteFile("open.txt", "abc"));
  ASSERT_TRUE(tree_.WriteFile("secret.txt", "hidden"));
  ASSERT_TRUE(tree_.WriteFile("locked/inner.txt", "hidden"));
  Record();
  ASSERT_TRUE(tree_.HandToNobody(
      {".", "open.txt", "secret.txt", "locked", "locked/inner.txt", "payload.json"},
      {"secret.txt", "locked"}));
  if (!run_harness::NobodyCanRunIn(PAYLOAD_BINARY, tree_.path())) {
    GTEST_SKIP() << "user nobody cannot run " << PAYLOAD_BINARY << " in " << tree_.path();
  }
  RunOptions options;
  options.as_nobody = true;
  const RunResult result = Check(options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output,
            "unreadable locked\nunreadable secret.txt\n" + Summary(3, 0, 0, 0, 2));
  const std::string walked = tree_.Abs("./");
  EXPECT_EQ(Messages(result, "ERROR"),
            (std::vector<std::string>{"Could not read " + walked + "locked",
                                      "Could not read " + walked + "secret.txt"}));
}

// Every case in which the check cannot be made for its manifest: status 2,
// one ERROR line that says what and where, no report, and nothing walked
// (an unreadable file in the tree would add a line of its own). A manifest
// that is a pipe or a device has a test of its own below.
TEST_F(CheckTest, ManifestThatCannotBeCheckedAgainst) {
  const std::string record = "{\"path\":\"a\",\"root_hash\":\"" + std::string(kHashA) + "\"}";
  const std::string good = ManifestOf("[" + record + "]");
  const char kNotOurs[] = "Cannot check: payload.json is not a manifest of this tool: ";
  const struct {
    const char* name;
    std::string manifest;  // its text; empty: none at all, unless `make` makes it
    std::string message;
    std::function<bool(const TempTree&)> make = nullptr;
  } cases[] = {
      {"no manifest", "", "Cannot check: there is no manifest payload.json"},
      {"a directory", "", "Cannot check: could not read the manifest payload.json",
       [](const TempTree& t) { return t.MakeDir("payload.json"); }},
      // Longer than any manifest a run can write; refused without reading.
      {"a file of 2 GiB", "",
       "Cannot check: payload.json holds more than 2147483647 bytes, more than any manifest "
       "of this tool",
       [](const TempTree& t) {
         return t.WriteFile("payload.json", "{") &&
                truncate(t.Abs("payload.json").c_str(), off_t{1} << 31) == 0;
       }},
      // Files of another kind: said to be no JSON, in one line.
      {"not JSON", "payload",
       std::string(kNotOurs) +
           "line 1, column 1: the manifest must be a JSON object, not text that is not JSON"},
      {"a checksum list",
       "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b  a\n"
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  b\n",
       std::string(kNotOurs) +
           "line 1, column 1: the manifest must be a JSON object, not text that is not JSON"},
      {"binary bytes", std::string("\x7f" "ELF\x02\x01\x01\x00\n\xff", 10),
       std::string(kNotOurs) +
           "line 1, column 1: the manifest must be a JSON object, not text that is not JSON"},
      {"an empty file", "",
       std::string(kNotOurs) +
           "line 1, column 1: the manifest must be a JSON object, not an empty text",
       [](const TempTree& t) { return t.WriteFile("payload.json", ""); }},
      // Begun as a manifest and damaged: where and what the parser found.
      {"truncated", good.substr(0, good.size() - 1),
       std::string(kNotOurs) +
           "line 1, column 143: syntax error while parsing object - unexpected end of input; "
           "expected '}'"},
      {"the document an array", "[" + good + "]",
       std::string(kNotOurs) +
           "line 1, column 1: the manifest must be a JSON object, not an array"},
      {"files an object", ManifestOf("{}"),
       std::string(kNotOurs) +
           "line 1, column 28, files: must be an array of file records, not an object"},
      {"a record a string", ManifestOf("[\"a\"]"),
       std::string(kNotOurs) +
           "line 1, column 31, files[0]: must be a file record (an object), not the string \"a\""},
      {"a record without its hash", ManifestOf("[{\"path\":\"a\"}]"),
       std::string(kNotOurs) + "line 1, column 40, files[0]: missing member \"root_hash\""},
      {"an unknown member", ManifestOf("[]").insert(1, "\"size\":1,"),
       std::string(kNotOurs) + "line 1, column 7: unknown member \"size\""},
      {"block_size", ManifestOf("[]", "1024"),
       std::string(kNotOurs) +
           "line 1, column 18, block_size: must be the integer 4096, not the integer 1024"},
      {"format", ManifestOf("[]", "4096", "\"sha256\""),
       std::string(kNotOurs) +
           "line 1, column 47, format: must be the string \"treehash\", not the string \"sha256\""},
      {"hash_block_size", "{\"hash_block_size\":8192}",
       std::string(kNotOurs) +
           "line 1, column 23, hash_block_size: must be the integer 4096, not the integer 8192"},
      {"bad root_hash", ManifestOf("[{\"path\":\"a\",\"root_hash\":\"abc=\"}]"),
       std::string(kNotOurs) + "line 1, column 58, files[0].root_hash: must be 43 characters of "
                               "URL-safe base64 (a 32-byte root), not the string \"abc=\""},
      {"duplicate path", ManifestOf("[" + record + "," + record + "]"),
       std::string(kNotOurs) +
           "line 1, column 110, files[1].path: the path \"a\" is also recorded at files[0]"},
      {"deep nesting", ManifestOf(std::string(1000000, '[')),
       std::string(kNotOurs) +
           "line 1, column 29, files[0]: must be a file record (an object), not an array"},
  };
  // A walk would log this one as unreadable.
  ASSERT_TRUE(tree_.MakeFifo("pipe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(tree_.Abs("payload.json").c_str());
    rmdir(tree_.Abs("payload.json").c_str());
    if (c.make) {
      ASSERT_TRUE(c.make(tree_));
    } else if (!c.manifest.empty()) {
      ASSERT_TRUE(tree_.WriteFile("payload.json", c.manifest));
    }
    const RunResult result = Check();
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    const std::vector<LogEntry> log = run_harness::ParseLogLines(result.standard_error);
    ASSERT_EQ(log.size(), 1u) << result.standard_error;
    EXPECT_EQ(log[0].severity, "ERROR");
    EXPECT_EQ(log[0].message, c.message);
  }
}

// The report is written once hashing is over; a report that cannot be
// written in full leaves the check unmade, whatever the tree.
TEST_F(CheckTest, ReportThatCannotBeWrittenFailsTheCheck) {
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  Record();
  // The same check with somewhere to write its report matches.
  RunResult result = Check();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, Summary(1, 0, 0, 0));
  EXPECT_EQ(result.standard_error, "");

  RunOptions options;
  options.standard_output_path = "/dev/full";
  result = Check(options);
  EXPECT_EQ(result.exit_status, 2);
  const std::vector<LogEntry> log = run_harness::ParseLogLines(result.standard_error);
  ASSERT_EQ(log.size(), 1u) << result.standard_error;
  EXPECT_EQ(log[0].severity, "ERROR");
  EXPECT_EQ(log[0].message, "Cannot check: the report could not be written in full");
}

// Names that are not UTF-8 are recorded with U+FFFD in their place, and two
// such names can meet on the same text; a check must still agree with the
// run that wrote the manifest, every time.
TEST_F(CheckTest, PathsHoldingReplacementCharactersMatchThemselves) {
  ASSERT_TRUE(tree_.WriteFile("x\xFF", "one"));
  ASSERT_TRUE(tree_.WriteFile("x\xFE", "two"));
  ASSERT_TRUE(tree_.WriteFile("y\xC3", "three"));
  ASSERT_TRUE(tree_.WriteFile("z\xEF\xBF\xBE", "noncharacter"));
  Record();
  std::string manifest;
  ASSERT_TRUE(tree_.ReadFile("payload.json", &manifest));
  ASSERT_NE(manifest.find("\"x\xEF\xBF\xBD\""), std::string::npos) << manifest;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const RunResult result = Check();
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    EXPECT_EQ(result.standard_output, Summary(4, 0, 0, 0));
    EXPECT_TRUE(Messages(result, "ERROR").empty());
  }
  // Swapping the contents of the two names that meet is a change of both.
  // Each line names its file as it is on disk, so that the two can be told
  // apart; only a missing one has no name but the manifest's text.
  ASSERT_TRUE(tree_.WriteFile("x\xFF", "two") && tree_.WriteFile("x\xFE", "one"));
  ASSERT_EQ(unlink(tree_.Abs("y\xC3").c_str()), 0);
  ASSERT_TRUE(tree_.WriteFile("w\x80", "new"));
  ASSERT_TRUE(tree_.MakeFifo("p\xFE"));
  const RunResult result = Check();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output,
            "unreadable p\\xfe\nadded w\\x80\nchanged x\\xfe\nchanged x\\xff\n"
            "missing y\xEF\xBF\xBD\n" +
                Summary(4, 2, 1, 1, 1));
}

// Opening a device node can act on the device (a watchdog arms, a tape
// rewinds), so a manifest that is a pipe or a device, itself or behind a
// link, is refused without being opened. inotify is the witness, and an
// open made here after the tool's run shows that it sees one.
TEST(CheckManifestTypeTest, ManifestThatIsNoRegularFileIsRefusedUnopened) {
  struct Case {
    const char* name;
    const char* node;  // the special entry
    bool device;       // a character device (else a pipe)
    bool linked;       // payload.json is a link to it (else it is the entry)
  };
  constexpr Case kCases[] = {
      {"a pipe", "payload.json", false, false},
      {"a link to a pipe", "pipe", false, true},
      {"a device", "payload.json", true, false},
      {"a link to a device", "null", true, true},
  };
  bool every_device_made = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    ASSERT_FALSE(tree.path().empty()) << "no temporary directory";
    ASSERT_TRUE(tree.WriteFile("a.txt", "abc"));
    if (c.device) {
      // A copy of /dev/null: opening it does nothing, but it is a device.
      if (mknod(tree.Abs(c.node).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        every_device_made = false;
        continue;
      }
    } else {
      ASSERT_TRUE(tree.MakeFifo(c.node));
    }
    if (c.linked) {
      ASSERT_TRUE(tree.MakeLink("payload.json", c.node));
    }
    RunOptions options;
    options.arguments = {"--check"};
    RunResult result;
    std::set<std::string> opened;
    ASSERT_TRUE(run_harness::NamesOpenedDuring(tree.path(), &opened, [&] {
      result = run_harness::RunTool(PAYLOAD_BINARY, tree.path(), options);
    }));
    ASSERT_TRUE(result.exited) << "timed out: " << result.timed_out << ", signal " << result.signal;
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    std::vector<std::string> lines;
    for (const LogEntry& entry : run_harness::ParseLogLines(result.standard_error)) {
      lines.push_back(entry.severity + ": " + entry.message);
    }
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR: Cannot check: could not read the manifest payload.json"});
    EXPECT_EQ(opened.count(c.node), 0u) << c.node << " was opened";
    // The witness does see such an entry opened, through the same name, when
    // it is: the "not opened" above means something.
    EXPECT_TRUE(run_harness::SeesOpenOf(tree.path(), tree.Abs("payload.json"), c.node))
        << "inotify did not see " << c.node << " opened";
  }
  if (!every_device_made) GTEST_SKIP() << "no device node could be made; pipes checked";
}

}  // namespace
