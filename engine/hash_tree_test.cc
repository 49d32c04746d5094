#include "engine/hash_tree.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <deque>
#include <ostream>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "files/child_process_test_util.h"
#include "files/safe_open.h"
#include "files/scoped_temp_dir.h"
#include "hashing/file_pieces.h"
#include "engine/progress_sink.h"
#include "engine/remote_wire.h"
#include "engine/remote_work.h"
#include "engine/work_items.h"
#include "hashing/tree_hash.h"
#include "logging/stderr_capture_for_testing.h"
#include "walk/exclude.h"
#include "walk/path_scope.h"

namespace payload {
namespace {

// The root the whole-buffer functions give `bytes`.
std::string RootOf(const std::string& bytes) {
  std::vector<std::string> leaves;
  HashBlocks(bytes, kBlockSize, &leaves);
  return ReduceTreeHash(leaves, kTreeFanOut);
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The messages of the log lines written to standard error while it lives.
class LogCapture {
 public:
  std::vector<std::string> Stop() { return capture_.StopMessages(); }

 private:
  logging::StderrCaptureForTesting capture_;
};

// Records every call in order: "Begin 3 40" (files, bytes), "BytesRead
// 17", "FileDone" (or "FileDone unread"), "End"; the counts EntriesFound
// reports go to `entries_found`. `on_bytes_read`, when set, runs after each BytesRead is recorded,
// with the number of files done so far.
class RecordingProgress : public ProgressSink {
 public:
  void EntriesFound(uint64_t entries) override { entries_found.push_back(entries); }
  void Begin(size_t total_files, uint64_t total_bytes) override {
    calls.push_back("Begin " + std::to_string(total_files) + " " + std::to_string(total_bytes));
  }
  void BytesRead(uint64_t bytes) override {
    calls.push_back("BytesRead " + std::to_string(bytes));
    if (on_bytes_read) on_bytes_read(files_done);
  }
  void FileDone(bool hashed) override {
    calls.push_back(hashed ? "FileDone" : "FileDone unread");
    ++files_done;
  }
  void End() override { calls.push_back("End"); }

  // The calls with every run of BytesRead between two other calls summed
  // into one "bytes <n>".
  std::vector<std::string> Summed() const {
    std::vector<std::string> summed;
    uint64_t bytes = 0;
    bool reading = false;
    for (const std::string& call : calls) {
      if (call.rfind("BytesRead ", 0) == 0) {
        bytes += std::stoull(call.substr(10));
        reading = true;
        continue;
      }
      if (reading) summed.push_back("bytes " + std::to_string(bytes));
      bytes = 0;
      reading = false;
      summed.push_back(call);
    }
    if (reading) summed.push_back("bytes " + std::to_string(bytes));
    return summed;
  }

  std::vector<std::string> calls;
  std::vector<uint64_t> entries_found;
  size_t files_done = 0;
  std::function<void(size_t files_done)> on_bytes_read;
};

struct Record {
  std::string path;
  std::string root;  // in hexadecimal
  bool operator==(const Record& other) const { return path == other.path && root == other.root; }
};

void PrintTo(const Record& record, std::ostream* out) {
  *out << testing::PrintToString(record.path) << " " << record.root;
}

// Large enough to be read from a mapping of the file, and not a whole
// number of blocks.
constexpr size_t kMappedFileBytes = (2 << 20) + 7;

class HashTreeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The root as a run makes it: the working directory and "/.".
  files::FsPath RunRoot() const { return files::FsPath(dir_.path() + "/."); }
  std::string Abs(const std::string& name) const { return dir_.path() + "/" + name; }

  // Writes `contents` to `name` below the directory, making the
  // directories on the way.
  bool Write(const std::string& name, const std::string& contents) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      mkdir(Abs(name.substr(0, slash)).c_str(), 0755);
    }
    return files::WriteTestFile(Abs(name), contents);
  }

  std::vector<Record> Hash(const files::FsPath& root, ProgressSink* progress) {
    std::vector<Record> records;
    HashTree(root, {.progress = progress},
             [&records](const files::FsPath& relative_path, const std::string& tree_root) {
               records.push_back({relative_path.text(), Hex(tree_root)});
             });
    return records;
  }

  files::ScopedTempDir dir_;
};

// Every file of the tree comes back once, in byte order of its path, with
// the root of its bytes, whether it is read from a buffer or a mapping and
// whether the root is the working directory or any other directory.
TEST_F(HashTreeTest, RecordsInByteOrderWithTheirRoots) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"b.txt", "abc"},
      {"a.txt", ""},
      {"B", files::PatternBytes(kBlockSize + 1)},
      {"sub/dir/c.bin", files::PatternBytes(kMappedFileBytes)},
      {"sub.txt", files::PatternBytes(kBlockSize)},
      {"sub/a", "a"},
      {"\xC3\xA9", "e acute"},
      {"a b", files::PatternBytes(129 * kBlockSize)},
  };
  // Byte order: "B" < "a b" < "a.txt" < "b.txt" < "sub.txt" < "sub/a" <
  // "sub/dir/c.bin" < "\xC3\xA9".
  const std::vector<std::string> order = {"B",       "a b",   "a.txt",         "b.txt",
                                          "sub.txt", "sub/a", "sub/dir/c.bin", "\xC3\xA9"};
  std::vector<Record> expected;
  for (const std::string& name : order) {
    for (const auto& [file, contents] : files) {
      if (file == name) expected.push_back({name, Hex(RootOf(contents))});
    }
  }
  ASSERT_EQ(expected.size(), files.size());
  for (const auto& [name, contents] : files) ASSERT_TRUE(Write(name, contents)) << name;

  for (const files::FsPath& root : {RunRoot(), files::FsPath(dir_.path())}) {
    SCOPED_TRACE(root.text());
    LogCapture log;
    EXPECT_EQ(Hash(root, nullptr), expected);
    EXPECT_EQ(log.Stop(), std::vector<std::string>());
  }
}

// Excluded entries are not counted in the progress either: the totals and
// the entries found are those of the files kept, on one thread (listing
// ahead) as on four. A pipe excluded is not even reported.
TEST_F(HashTreeTest, ExcludedEntriesAreNotCounted) {
  ASSERT_TRUE(Write("a.txt", "abc"));
  ASSERT_TRUE(Write("b.tmp", files::PatternBytes(1000)));
  ASSERT_TRUE(Write("skip/c", files::PatternBytes(2000)));
  ASSERT_TRUE(Write("sub/d", "de"));
  ASSERT_TRUE(Write("sub/e.tmp", "e"));
  ASSERT_EQ(mkfifo(Abs("sub/f.tmp").c_str(), 0644), 0);
  walk::ExcludeRules excludes;
  std::string error;
  ASSERT_TRUE(excludes.Add("*.tmp", &error));
  ASSERT_TRUE(excludes.Add("/skip", &error));
  for (const unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    RecordingProgress progress;
    std::vector<std::string> paths;
    LogCapture log;
    EXPECT_TRUE(HashTree(RunRoot(), {.jobs = jobs, .progress = &progress, .excludes = &excludes},
                         [&paths](const files::FsPath& relative_path, const std::string&) {
                           paths.push_back(relative_path.text());
                         }));
    EXPECT_EQ(log.Stop(), std::vector<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub/d"}));
    // How the bytes are told between the calls depends on the threads.
    std::vector<std::string> calls;
    for (const std::string& call : progress.Summed()) {
      if (call.rfind("bytes ", 0) != 0) calls.push_back(call);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"Begin 2 5", "FileDone", "FileDone", "End"}));
    ASSERT_FALSE(progress.entries_found.empty());
    EXPECT_EQ(progress.entries_found.back(), 2u);
  }
}

// Limited to parts of the tree, the walk hands back what is at or below
// them and nothing else, on any number of threads: an entry beside them is
// not read (a pipe there is not even logged), not counted by the progress,
// and a large file there is not cut into pieces for nothing.
TEST_F(HashTreeTest, AScopeLimitsTheWalkToItsParts) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "a"},
      {"sub.txt", "beside"},
      {"sub-x/f", "beside"},
      {"sub/f", "f"},
      {"sub/dir/g", files::PatternBytes(kMappedFileBytes)},
      {"sub/other/h", "h"},
      {"top/big", files::PatternBytes(kMappedFileBytes)},
      {"top/kept", "kept"},
  };
  for (const auto& [name, contents] : files) ASSERT_TRUE(Write(name, contents)) << name;
  ASSERT_EQ(mkfifo(Abs("sub/other/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(Abs("top/pipe").c_str(), 0644), 0);
  const walk::PathScope scope({"sub/dir", "sub/f", "top/kept"});
  const std::vector<Record> expected = {
      {"sub/dir/g", Hex(RootOf(files::PatternBytes(kMappedFileBytes)))},
      {"sub/f", Hex(RootOf("f"))},
      {"top/kept", Hex(RootOf("kept"))},
  };
  for (const unsigned jobs : {1u, 2u, 8u}) {
    SCOPED_TRACE(jobs);
    RecordingProgress progress;
    std::vector<Record> records;
    std::vector<std::string> unreadable;
    LogCapture log;
    const bool listed = HashTree(
        RunRoot(), {.jobs = jobs, .progress = &progress, .scope = &scope},
        [&records](const files::FsPath& relative_path, const std::string& tree_root) {
          records.push_back({relative_path.text(), Hex(tree_root)});
        },
        [&unreadable](const files::FsPath& relative_path, bool) {
          unreadable.push_back(relative_path.text());
        });
    EXPECT_TRUE(listed);
    EXPECT_EQ(records, expected);
    EXPECT_EQ(unreadable, std::vector<std::string>());
    EXPECT_EQ(log.Stop(), std::vector<std::string>());
    // The totals are those of the parts (the sizes are read with a
    // progress to tell), whenever they come.
    const auto begin =
        std::find_if(progress.calls.begin(), progress.calls.end(),
                     [](const std::string& call) { return call.rfind("Begin ", 0) == 0; });
    ASSERT_NE(begin, progress.calls.end());
    EXPECT_EQ(*begin, "Begin 3 " + std::to_string(kMappedFileBytes + 1 + 4));
    EXPECT_EQ(progress.files_done, 3u);
  }
}

// What cannot be read is logged and left out, and its neighbours are
// unharmed; a name the manifest cannot hold as it is is recorded with a
// warning.
TEST_F(HashTreeTest, UnreadableEntriesAreLoggedAndSkipped) {
  ASSERT_TRUE(Write("a.txt", "first"));
  ASSERT_EQ(mkfifo(Abs("b.fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", Abs("c.link").c_str()), 0);
  ASSERT_TRUE(Write("d\xFF.bin", "bad name"));
  ASSERT_TRUE(Write("e.txt", "last"));

  RecordingProgress progress;
  LogCapture log;
  const std::vector<Record> records = Hash(RunRoot(), &progress);
  const std::string shown = dir_.path() + "/./";
  EXPECT_EQ(log.Stop(),
            (std::vector<std::string>{
                "Could not read " + shown + "b.fifo",
                "Could not read " + shown + "c.link",
                "Path recorded with U+FFFD in place of bytes that are not UTF-8 text or are "
                "noncharacters: " +
                    shown + "d\\xff.bin",
            }));
  EXPECT_EQ(records, (std::vector<Record>{{"a.txt", Hex(RootOf("first"))},
                                          {"d\xFF.bin", Hex(RootOf("bad name"))},
                                          {"e.txt", Hex(RootOf("last"))}}));
  // Unreadable entries are files of the set all the same.
  EXPECT_EQ(progress.Summed(),
            (std::vector<std::string>{"Begin 5 17", "bytes 5", "FileDone", "FileDone unread",
                                      "FileDone unread", "bytes 8", "FileDone", "bytes 4",
                                      "FileDone", "End"}));
}

// Unreadable entries reach the caller by their recorded paths, in path
// order among the records, directories too; a root that cannot be listed at all is told apart
// from an empty tree.
TEST_F(HashTreeTest, UnreadableEntriesAndAnUnlistableRootAreHandedBack) {
  ASSERT_TRUE(Write("a.txt", "first"));
  ASSERT_EQ(mkfifo(Abs("b.fifo").c_str(), 0600), 0);
  ASSERT_TRUE(Write("c.txt", "last"));
  // A directory never listed: one on a kernel pseudo file system.
  ASSERT_EQ(symlink("/proc", Abs("d.proc").c_str()), 0);
  std::vector<std::string> order;
  LogCapture log;
  EXPECT_TRUE(HashTree(
      RunRoot(), {},
      [&order](const files::FsPath& path, const std::string&) { order.push_back(path.text()); },
      [&order](const files::FsPath& path, bool directory) {
        order.push_back((directory ? "unlisted " : "unreadable ") + path.text());
      }));
  log.Stop();
  // In path order, the directory among the files: "d.proc" after "c.txt".
  EXPECT_EQ(order,
            (std::vector<std::string>{"a.txt", "unreadable b.fifo", "c.txt", "unlisted d.proc"}));

  files::ScopedTempDir empty;
  ASSERT_FALSE(empty.path().empty());
  EXPECT_TRUE(HashTree(files::FsPath(empty.path() + "/."), {},
                       [](const files::FsPath&, const std::string&) {}));
  LogCapture missing_log;
  EXPECT_FALSE(HashTree(files::FsPath(empty.path() + "/missing/."), {},
                        [](const files::FsPath&, const std::string&) {}));
  EXPECT_EQ(missing_log.Stop().size(), 1u);
}

// The sink hears of the whole set first, then of every byte of each file
// before that file is done, then of the end.
TEST_F(HashTreeTest, ProgressFollowsTheFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;  // in byte order
  };
  const Case kCases[] = {
      {"no files", {}},
      {"one empty file", {{"empty", 0}}},
      {"small and mapped files",
       {{"a", 1}, {"b", kBlockSize}, {"c", kMappedFileBytes}, {"d", 3 * kBlockSize + 5}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files::ScopedTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    uint64_t total_bytes = 0;
    for (const auto& [name, size] : c.files) total_bytes += size;
    std::vector<std::string> expected = {"Begin " + std::to_string(c.files.size()) + " " +
                                         std::to_string(total_bytes)};
    for (const auto& [name, size] : c.files) {
      ASSERT_TRUE(files::WriteTestFile(dir.path() + "/" + name, files::PatternBytes(size)));
      // An empty file hands on no bytes.
      if (size != 0) expected.push_back("bytes " + std::to_string(size));
      expected.push_back("FileDone");
    }
    expected.push_back("End");
    RecordingProgress progress;
    size_t records = 0;
    HashTree(files::FsPath(dir.path() + "/."), {.progress = &progress},
             [&records](const files::FsPath&, const std::string&) { ++records; });
    EXPECT_EQ(records, c.files.size());
    EXPECT_EQ(progress.Summed(), expected);
    // While listing, the count of entries found so far, one by one.
    std::vector<uint64_t> counts;
    for (uint64_t i = 1; i <= c.files.size(); ++i) counts.push_back(i);
    EXPECT_EQ(progress.entries_found, counts);
  }
}

// A file cut short while it is read fails its read after some of its
// bytes were hashed; the file after it must get the root of its own bytes
// alone. The cut is made from the sink, which hears of the first chunk
// between two chunks of the mapping, so the next chunk faults: exactly
// what a file truncated by another process meanwhile does.
TEST_F(HashTreeTest, FailedReadLeavesNothingForTheNextFile) {
  ASSERT_TRUE(Write("a.cut", files::PatternBytes(kMappedFileBytes)));
  const std::string next = files::PatternBytes(5 * kBlockSize + 3);
  ASSERT_TRUE(Write("b.next", next));

  RecordingProgress progress;
  const std::string cut_path = Abs("a.cut");
  bool cut = false;
  progress.on_bytes_read = [&](size_t files_done) {
    if (files_done == 0 && !cut) cut = truncate(cut_path.c_str(), 0) == 0;
  };
  LogCapture log;
  const std::vector<Record> records = Hash(RunRoot(), &progress);
  EXPECT_EQ(log.Stop(), std::vector<std::string>{"Could not read " + dir_.path() + "/./a.cut"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(records, (std::vector<Record>{{"b.next", Hex(RootOf(next))}}));
  const std::vector<std::string> summed = progress.Summed();
  ASSERT_EQ(summed.size(), 6u);
  EXPECT_EQ(summed[0], "Begin 2 " + std::to_string(kMappedFileBytes + next.size()));
  // Part of the cut file was read before its read failed.
  EXPECT_NE(summed[1], "bytes " + std::to_string(kMappedFileBytes));
  EXPECT_EQ(std::vector<std::string>(summed.begin() + 2, summed.end()),
            (std::vector<std::string>{"FileDone unread", "bytes " + std::to_string(next.size()),
                                      "FileDone", "End"}));
}

// Tells what HashTree reported, so that runs on different numbers of
// threads can be compared; `on_begin` runs once the walk is complete and
// before any file is read.
class OutcomeSink : public ProgressSink {
 public:
  void EntriesFound(uint64_t) override {}
  void Begin(size_t total_files, uint64_t) override {
    files = total_files;
    if (on_begin) on_begin();
  }
  void BytesRead(uint64_t more) override { bytes += more; }
  void FileDone(bool hashed) override { done += hashed ? "h" : "u"; }
  void End() override { ended = true; }

  std::function<void()> on_begin;
  size_t files = 0;
  uint64_t bytes = 0;
  std::string done;
  bool ended = false;
};

struct Outcome {
  std::vector<std::string> reported;  // records and unreadable entries, in order
  std::vector<std::string> messages;
  std::string done;
  uint64_t bytes = 0;
};

// The small files of a range are hashed side by side, across files, and
// each still gets its own root; files that cannot be opened among them
// are reported as ever and leave their neighbours' roots alone. Files
// of every size around what is batched, three ranges of them, on one
// thread (batched), on several, and on one thread with progress, which
// hashes each file as the output reaches it.
TEST_F(HashTreeTest, SmallFilesHashedTogetherKeepTheirRoots) {
  std::vector<std::pair<std::string, std::string>> made;  // name, contents
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d/f%03d", i);
    const size_t size = i % 11 == 0 ? 0 : static_cast<size_t>(i) * 997 % (40 * 1024);
    std::string contents = std::string(name) + files::PatternBytes(size);
    contents.resize(size);
    if (i == 7 || i == 141 || i == 142 || i == 299) continue;  // the unreadable ones below
    ASSERT_TRUE(Write(name, contents));
    made.emplace_back(name + 2, contents);
  }
  ASSERT_TRUE(Write("d/f007", "locked"));
  ASSERT_EQ(chmod(Abs("d/f007").c_str(), 0), 0);
  ASSERT_EQ(symlink("/proc/self/environ", Abs("d/f141").c_str()), 0);
  ASSERT_EQ(mkfifo(Abs("d/f142").c_str(), 0644), 0);
  ASSERT_TRUE(Write("d/f299", "locked too"));
  ASSERT_EQ(chmod(Abs("d/f299").c_str(), 0), 0);
  std::vector<std::string> expected;
  for (const auto& [name, contents] : made) {
    expected.push_back("d/" + name + " " + Hex(RootOf(contents)));
    if (name == "f006") expected.push_back("unreadable d/f007");
    if (name == "f140") {
      expected.push_back("unreadable d/f141");
      expected.push_back("unreadable d/f142");
    }
  }
  expected.push_back("unreadable d/f299");
  const files::FsPath root = RunRoot();
  const std::string shown = root.text() + "/d/";
  const std::vector<std::string> expected_log = {
      "Could not read " + shown + "f007", "Could not read " + shown + "f141",
      "Could not read " + shown + "f142", "Could not read " + shown + "f299"};
  const files::ChildResult result = files::RunInChild(
      files::ChildPrivileges::kDropToNobody, 240, [&]() -> std::string {
        for (unsigned jobs : {1u, 4u, 14u}) {
          for (bool with_progress : {false, true}) {
            const std::string config =
                "-j " + std::to_string(jobs) + (with_progress ? " with progress" : "");
            std::vector<std::string> reported;
            OutcomeSink sink;
            LogCapture log;
            HashTree(
                root, {.jobs = jobs, .progress = with_progress ? &sink : nullptr},
                [&](const files::FsPath& path, const std::string& tree_root) {
                  reported.push_back(path.text() + " " + Hex(tree_root));
                },
                [&](const files::FsPath& path, bool directory) {
                  reported.push_back((directory ? "unlisted " : "unreadable ") + path.text());
                });
            const std::vector<std::string> messages = log.Stop();
            if (reported.size() != expected.size()) {
              return config + ": " + std::to_string(reported.size()) + " entries, not " +
                     std::to_string(expected.size());
            }
            for (size_t i = 0; i < expected.size(); ++i) {
              if (reported[i] != expected[i]) {
                return config + ": " + reported[i] + " in place of " + expected[i];
              }
            }
            if (messages != expected_log) return config + ": other messages";
          }
        }
        return "";
      });
  ASSERT_EQ(chmod(Abs("d/f007").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Abs("d/f299").c_str(), 0644), 0);
  if (result.outcome == files::ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  EXPECT_EQ(result.outcome, files::ChildOutcome::kPassed) << result.message;
}

// Files and directories of kernel pseudo file systems reached through
// links in the tree are never read: not the environment of the process,
// not a directory of /proc or /sys.
TEST_F(HashTreeTest, LinksIntoPseudoFileSystemsAreNotRead) {
  ASSERT_TRUE(Write("a.txt", "first"));
  ASSERT_EQ(symlink("/proc/self/environ", Abs("environ").c_str()), 0);
  ASSERT_EQ(symlink("/proc/version", Abs("version").c_str()), 0);
  ASSERT_EQ(symlink("/sys/kernel", Abs("kernel").c_str()), 0);
  ASSERT_TRUE(Write("z.txt", "last"));
  for (unsigned jobs : {1u, 8u}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> order;
    LogCapture log;
    EXPECT_TRUE(HashTree(
        RunRoot(), {.jobs = jobs},
        [&order](const files::FsPath& path, const std::string&) { order.push_back(path.text()); },
        [&order](const files::FsPath& path, bool directory) {
          order.push_back((directory ? "unlisted " : "unreadable ") + path.text());
        }));
    log.Stop();
    EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "unreadable environ", "unlisted kernel",
                                               "unreadable version", "z.txt"}));
  }
}

// A file is opened at once only in a directory whose entries nobody but
// the running user or root can change; in one that others may write to,
// each file is opened through its reference, which nothing swapped in
// meanwhile can defeat.
TEST_F(HashTreeTest, FilesAreOpenedAtOnceOnlyWhereNobodyElseCanSwapThem) {
  for (const char* name : {"own/a", "own/b", "shared/c", "shared/d", "sticky/e"}) {
    ASSERT_TRUE(Write(name, name));
  }
  ASSERT_EQ(chmod(Abs("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Abs("sticky").c_str(), 01777), 0);
  // One thread: every file is opened on this one.
  const files::OpenPathsForTesting before = files::OpenPathsTakenForTesting();
  EXPECT_EQ(Hash(RunRoot(), nullptr).size(), 5u);
  const files::OpenPathsForTesting after = files::OpenPathsTakenForTesting();
  EXPECT_EQ(after.opened_at_once - before.opened_at_once, 2u);
  EXPECT_EQ(after.reopened_by_reference - before.reopened_by_reference, 3u);
}

// Threads are started as there is work for them, never more; the tree
// gives what one thread gives.
TEST_F(HashTreeTest, NoMoreThreadsThanWork) {
  ASSERT_TRUE(Write("a", "1"));
  ASSERT_TRUE(Write("b", "2"));
  ASSERT_TRUE(Write("c", "3"));
  unsigned started = 0;
  std::vector<Record> records;
  HashTree(RunRoot(), {.jobs = 64, .threads_started = &started},
           [&records](const files::FsPath& path, const std::string& root) {
             records.push_back({path.text(), Hex(root)});
           });
  EXPECT_EQ(records, Hash(RunRoot(), nullptr));
  // One directory of three files is one item: it wants one thread.
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, 2u);
}

// With room for only a few entries held at a time, the walk still goes
// to its end on any number of threads and gives what one thread gives:
// the directory the calling thread needs next is listed whatever waits.
TEST_F(HashTreeTest, ATinyMemoryBoundStillWalksEverything) {
  // Killed, and failed, if it ever waits for nothing.
  alarm(120);
  for (int d = 0; d < 30; ++d) {
    const std::string dir = "d" + std::to_string(d);
    for (int f = 0; f < 20; ++f) ASSERT_TRUE(Write(dir + "/f" + std::to_string(f), dir));
    ASSERT_TRUE(Write(dir + "/sub/deeper/x", "x"));
    ASSERT_EQ(symlink("../d0", Abs(dir + "/up").c_str()), 0);
  }
  std::vector<Record> one;
  {
    LogCapture log;
    HashTree(RunRoot(), {.held_entries_budget = 1},
             [&one](const files::FsPath& path, const std::string& root) {
               one.push_back({path.text(), Hex(root)});
             });
  }
  ASSERT_GT(one.size(), 600u);
  for (unsigned jobs : {2u, 8u}) {
    SCOPED_TRACE(jobs);
    for (size_t budget : {1u, 7u, 50u}) {
      SCOPED_TRACE(budget);
      std::vector<Record> many;
      LogCapture log;
      HashTree(RunRoot(), {.jobs = jobs, .held_entries_budget = budget},
               [&many](const files::FsPath& path, const std::string& root) {
                 many.push_back({path.text(), Hex(root)});
               });
      log.Stop();
      EXPECT_EQ(many, one);
    }
  }
  alarm(0);
}

// The entries held at once stay within the budget, but for the
// directories being listed when it was reached: one per thread, and the
// one the calling thread waits for. The calling thread dwells on its first
// record, so that the threads have all the time to list ahead.
TEST_F(HashTreeTest, TheEntriesHeldStayWithinTheBudget) {
  constexpr size_t kDirectories = 40;
  constexpr size_t kFiles = 25;
  for (size_t d = 0; d < kDirectories; ++d) {
    for (size_t f = 0; f < kFiles; ++f) {
      char name[48];
      snprintf(name, sizeof name, "d%zu/f%zu", d, f);
      ASSERT_TRUE(Write(name, std::to_string(f)));
    }
  }
  constexpr size_t kBudget = kDirectories + kFiles;
  for (const unsigned jobs : {2u, 4u}) {
    SCOPED_TRACE(jobs);
    size_t peak = 0;
    size_t records = 0;
    HashTree(RunRoot(), {.jobs = jobs, .peak_held_entries = &peak, .held_entries_budget = kBudget},
             [&records](const files::FsPath&, const std::string&) {
               if (records++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
             });
    EXPECT_EQ(records, kDirectories * kFiles);
    // The root's entries and the first directory's are held together.
    EXPECT_GE(peak, kDirectories + kFiles);
    EXPECT_LE(peak, kBudget + (jobs + 1) * kFiles);
  }
}

// On any number of threads a tree yields the same records, unreadable
// entries, messages (in the same order) and progress as on one.
TEST_F(HashTreeTest, ThreadsChangeNothingButTheSpeed) {
  constexpr uint64_t P = kPieceBytes;
  // Entries are made below `base`, the directory of one run.
  using Maker = std::function<void(const std::string& base)>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> files;  // name, size of pattern bytes
    Maker extra = nullptr;                                // more entries
    Maker on_begin = nullptr;                             // changes after the walk
  };
  const Case kCases[] = {
      {"block boundaries",
       {{"0", 0},
        {"1", 1},
        {"4095", 4095},
        {"4096", 4096},
        {"4097", 4097},
        {"s-1", kSubtreeBytes - 1},
        {"s", kSubtreeBytes},
        {"s+1", kSubtreeBytes + 1}}},
      {"files split into pieces",
       {{"a", 2 * P + 1}, {"b", 3 * P + kBlockSize + 1}, {"c", 5 * P}, {"d", 1000}}},
      {"unreadable entries and names that are not text",
       {{"a.txt", 5}, {"n\xff\xfe", 3 * P + 7}, {"z", 9}, {"bad\xc3(", 1}},
       [](const std::string& base) {
         ASSERT_EQ(mkfifo((base + "/b.fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink("nowhere", (base + "/c.link").c_str()), 0);
       }},
      {"a sparse file",
       {{"a", 3}},
       [](const std::string& base) {
         const int fd = open((base + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
         ASSERT_EQ(pwrite(fd, "data", 4, (32 << 20) + 5), 4);
         close(fd);
       }},
  };
  int run = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Outcome> outcomes;
    for (unsigned jobs : {1u, 2u, 8u}) {
      SCOPED_TRACE(jobs);
      const std::string name = "run" + std::to_string(run++);
      const std::string base = Abs(name);
      ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
      for (const auto& [file, size] : c.files) {
        ASSERT_TRUE(Write(name + "/" + file, files::PatternBytes(static_cast<size_t>(size))));
      }
      if (c.extra) c.extra(base);
      OutcomeSink sink;
      if (c.on_begin) sink.on_begin = [&] { c.on_begin(base); };
      Outcome outcome;
      LogCapture log;
      HashTree(
          files::FsPath(base + "/."), {.jobs = jobs, .progress = &sink},
          [&](const files::FsPath& path, const std::string& root) {
            outcome.reported.push_back(path.text() + " " + Hex(root));
          },
          [&](const files::FsPath& path, bool directory) {
            outcome.reported.push_back((directory ? "unlisted " : "unreadable ") + path.text());
          });
      // The messages name the run's directory, which differs per run.
      for (std::string message : log.Stop()) {
        const size_t at = message.find(base);
        if (at != std::string::npos) message.replace(at, base.size(), "<dir>");
        outcome.messages.push_back(message);
      }
      outcome.done = sink.done;
      outcome.bytes = sink.bytes;
      EXPECT_TRUE(sink.ended);
      EXPECT_EQ(sink.files, outcome.done.size());
      outcomes.push_back(std::move(outcome));
    }
    ASSERT_FALSE(outcomes[0].reported.empty());
    for (size_t i = 1; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].reported, outcomes[0].reported);
      EXPECT_EQ(outcomes[i].messages, outcomes[0].messages);
      EXPECT_EQ(outcomes[i].done, outcomes[0].done);
      // Pieces of a file read again are counted twice: at least as many.
      EXPECT_GE(outcomes[i].bytes, outcomes[0].bytes);
    }
  }
}

// The number of descriptors the process holds.
size_t OpenDescriptors() {
  size_t count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

// A tree whose walk takes every decision that depends on order at once
// (links to one directory past the bound, links fanning out level after
// level, cycles, names sorting on both sides of "/", every byte a name may
// hold, directories that cannot be listed or searched, reached directly
// and past the bound, entries that cannot be read, files cut into pieces
// or handed on whole) gives one answer whatever the threads and however
// few entries may wait: the guesses workers make ahead are dropped or
// made good by the calling thread in path order. No descriptor is left
// open. Run as nobody, for whom the modes hold.
// Lanes to servers in this same process, one per lane, as another process
// would run them. Every `fail_every`-th exchange is lost, and every
// `garble_every`-th reply comes back cut short: the walk must then do those
// items itself.
class InProcessLanes : public RemoteLanes {
 public:
  InProcessLanes(const files::FsPath& root, unsigned lanes, unsigned fail_every = 0,
                 unsigned garble_every = 0, RecordEncoder encoder = nullptr)
      : fail_every_(fail_every), garble_every_(garble_every) {
    for (unsigned lane = 0; lane < lanes; ++lane) {
      servers_.push_back(std::make_unique<RemoteServer>(root, encoder));
    }
  }
  unsigned lanes() const override { return static_cast<unsigned>(servers_.size()); }
  bool Exchange(unsigned lane, const std::string& request, std::string* reply) override {
    const unsigned call = ++calls_;
    if (fail_every_ != 0 && call % fail_every_ == 0) return false;
    servers_[lane]->Serve(request, reply);
    if (garble_every_ != 0 && call % garble_every_ == 0 && !reply->empty()) reply->pop_back();
    return true;
  }
  unsigned calls() const { return calls_.load(); }

 private:
  std::vector<std::unique_ptr<RemoteServer>> servers_;
  const unsigned fail_every_;
  const unsigned garble_every_;
  std::atomic<unsigned> calls_{0};
};

TEST_F(HashTreeTest, AnyThreadsAndAnyBudgetGiveOneAnswer) {
  auto numbered = [](const char* prefix, int number) {
    char text[32];
    snprintf(text, sizeof text, "%s%02d", prefix, number);
    return std::string(text);
  };
  ASSERT_TRUE(Write("t/target/f", "t"));
  ASSERT_TRUE(Write("t/target/sub/g", "g"));
  // The first path through a link to t/target lies below t/a: it is met
  // after t's own links, and only the ordered decision lets it in.
  ASSERT_TRUE(Write("t/a/x", "x"));
  ASSERT_EQ(symlink("../target", Abs("t/a/l").c_str()), 0);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(symlink("target", Abs(numbered("t/l", i)).c_str()), 0);
    ASSERT_EQ(symlink("target/sub", Abs(numbered("t/s", i)).c_str()), 0);
  }
  // Seven levels, each linking twice to the next: 64 paths through links
  // reach the last level and what lies below it.
  for (int level = 1; level <= 7; ++level) {
    const std::string dir = numbered("fan/d", level);
    ASSERT_TRUE(Write(dir + "/f", dir));
    if (level == 7) continue;
    const std::string next = numbered("../d", level + 1);
    ASSERT_EQ(symlink(next.c_str(), Abs(dir + "/p").c_str()), 0);
    ASSERT_EQ(symlink(next.c_str(), Abs(dir + "/q").c_str()), 0);
  }
  ASSERT_TRUE(Write("fan/d07/locked/inner", "i"));
  ASSERT_TRUE(Write("fan/d07/unsearchable/x", "x"));
  ASSERT_TRUE(Write("fan/d07/unsearchable/sub/y", "y"));
  ASSERT_TRUE(Write("c/sub/b", "b"));
  ASSERT_EQ(symlink("..", Abs("c/sub/up").c_str()), 0);
  ASSERT_EQ(symlink(".", Abs("c/sub/self").c_str()), 0);
  ASSERT_EQ(symlink("loop2", Abs("c/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", Abs("c/loop2").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self", Abs("c/proc").c_str()), 0);
  ASSERT_EQ(symlink("/proc/1/root", Abs("c/proc1").c_str()), 0);
  ASSERT_EQ(mkfifo(Abs("c/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(Write("c/locked.txt", "l"));
  ASSERT_EQ(chmod(Abs("c/locked.txt").c_str(), 0), 0);
  // "n/x" is a directory; "n/x" followed by every other byte a file.
  std::string every;
  ASSERT_TRUE(Write("n/x/y", "y"));
  for (int byte = 1; byte <= 255; ++byte) {
    if (byte == '/') continue;
    every += static_cast<char>(byte);
    ASSERT_TRUE(Write("n/x" + std::string(1, static_cast<char>(byte)), std::to_string(byte)));
  }
  ASSERT_TRUE(Write("n/" + every, "every byte"));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Write("m/" + std::to_string(i), std::to_string(i % 5)));
  ASSERT_TRUE(Write("m/big", files::PatternBytes(2 * kPieceBytes + 1)));
  ASSERT_TRUE(Write("m/whole", files::PatternBytes((1 << 20) + 5)));
  ASSERT_EQ(chmod(Abs("fan/d07/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(Abs("fan/d07/unsearchable").c_str(), 0444), 0);

  const files::FsPath root = RunRoot();
  const std::string shown = root.text() + "/";
  const files::ChildResult result = files::RunInChild(
      files::ChildPrivileges::kDropToNobody, 240, [&root, &shown, &every]() -> std::string {
        struct Answer {
          std::vector<std::string> reported;  // records and unreadable entries, in order
          std::vector<std::string> messages;
          std::string done;  // the progress's files, when told
        };
        auto observe = [&root](unsigned jobs, size_t budget, bool with_progress,
                               RemoteLanes* remote = nullptr, bool lists = false,
                               bool remote_only = false) {
          Answer answer;
          OutcomeSink sink;
          LogCapture log;
          HashTree(
              root,
              {.jobs = jobs,
               .progress = with_progress ? &sink : nullptr,
               .held_entries_budget = budget,
               .remote = remote,
               .remote_lists = lists,
               .remote_only = remote_only},
              [&](const files::FsPath& path, const std::string& tree_root) {
                answer.reported.push_back(path.text() + " " + Hex(tree_root));
              },
              [&](const files::FsPath& path, bool directory) {
                answer.reported.push_back((directory ? "unlisted " : "unreadable ") + path.text());
              });
          answer.messages = log.Stop();
          answer.done = sink.done;
          return answer;
        };
        const Answer reference = observe(1, 0, true);
        // Positive controls: what the tree is made to show is there.
        for (const std::string& expected : {
                 "t/target/f " + Hex(RootOf("t")),
                 "t/a/l/f " + Hex(RootOf("t")),
                 "n/" + every + " " + Hex(RootOf("every byte")),
                 std::string("unlisted fan/d07/locked"),
                 std::string("unlisted fan/d01/p/p/p/p/p/p/locked"),
                 std::string("unreadable fan/d07/unsearchable/x"),
                 std::string("unreadable c/locked.txt"),
                 std::string("unreadable c/proc1"),
                 std::string("unlisted c/proc"),
                 "Not walked, directory already entered 16 times: " + shown + "t/l16",
             }) {
          if (std::find(reference.reported.begin(), reference.reported.end(), expected) ==
                  reference.reported.end() &&
              std::find(reference.messages.begin(), reference.messages.end(), expected) ==
                  reference.messages.end()) {
            return "not in one thread's answer: " + expected;
          }
        }
        const auto hashed = std::count(reference.done.begin(), reference.done.end(), 'h');
        // Every entry reported but a directory is one file of the progress.
        const auto unlisted = std::count_if(
            reference.reported.begin(), reference.reported.end(),
            [](const std::string& entry) { return entry.rfind("unlisted ", 0) == 0; });
        if (reference.done.size() + unlisted != reference.reported.size()) {
          return "not one file of the progress per file reported";
        }
        // Counted after one run: the calling thread keeps its own way to
        // its descriptors open.
        const size_t descriptors = OpenDescriptors();
        for (unsigned jobs : {1u, 2u, 8u, 64u}) {
          for (size_t budget : {size_t{1}, size_t{3}, size_t{0}}) {
            for (bool with_progress : {false, true}) {
              const std::string config = "-j " + std::to_string(jobs) + ", budget " +
                                         std::to_string(budget) +
                                         (with_progress ? ", with progress" : "");
              const Answer answer = observe(jobs, budget, with_progress);
              if (answer.reported != reference.reported) {
                return config + ": other records than one thread's";
              }
              if (answer.messages != reference.messages) {
                return config + ": other messages than one thread's";
              }
              // Files done before the totals are known are told in a burst
              // when they are, not in path order: their counts must agree.
              if (with_progress &&
                  std::count(answer.done.begin(), answer.done.end(), 'h') != hashed) {
                return config + ": another count of files hashed than one thread's";
              }
              if (OpenDescriptors() != descriptors) return config + ": a descriptor left open";
            }
          }
        }
        // Ranges, files and pieces done by servers behind lanes, some of
        // which are lost or answer garbled, give the same answer; and so do
        // directories listed there, with this process's threads walking
        // beside them or only joining.
        struct LaneCase {
          unsigned jobs, lanes, fail_every, garble_every;
          size_t budget;
          bool lists = false, remote_only = false;
        };
        for (const LaneCase& lane :
             {LaneCase{1, 1, 0, 0, 0}, LaneCase{1, 3, 0, 0, 1}, LaneCase{2, 4, 5, 0, 0},
              LaneCase{4, 2, 0, 3, 3}, LaneCase{1, 1, 0, 0, 0, true, true},
              LaneCase{1, 3, 0, 0, 1, true, false}, LaneCase{2, 4, 5, 0, 0, true, true},
              LaneCase{4, 2, 0, 3, 3, true, false}, LaneCase{1, 5, 7, 4, 2, true, true}}) {
          const std::string config = "-j " + std::to_string(lane.jobs) + " with " +
                                     std::to_string(lane.lanes) + " lanes, failing every " +
                                     std::to_string(lane.fail_every) + ", garbled every " +
                                     std::to_string(lane.garble_every) +
                                     (lane.lists ? ", listing there" : "") +
                                     (lane.remote_only ? " alone" : "");
          Answer answer;
          {
            // The servers hold descriptors of their own while they live.
            InProcessLanes lanes(root, lane.lanes, lane.fail_every, lane.garble_every);
            answer = observe(lane.jobs, lane.budget, true, &lanes, lane.lists, lane.remote_only);
            if (lanes.calls() == 0) return config + ": nothing went through the lanes";
          }
          if (answer.reported != reference.reported) {
            return config + ": other records than one thread's";
          }
          if (answer.messages != reference.messages) {
            return config + ": other messages than one thread's";
          }
          if (OpenDescriptors() != descriptors) return config + ": a descriptor left open";
        }
        return "";
      });
  ASSERT_EQ(chmod(Abs("fan/d07/locked").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Abs("fan/d07/unsearchable").c_str(), 0755), 0);
  if (result.outcome == files::ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  EXPECT_EQ(result.outcome, files::ChildOutcome::kPassed) << result.message;
}

// The threads of this process now, as /proc/self/status counts them; 0
// when it cannot be read.
unsigned ThreadsNow() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  unsigned threads = 0;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "Threads: %u", &threads) == 1) break;
  }
  fclose(status);
  return threads;
}

// Lanes whose batches are served by `servers` threads of their own, as
// the lanes to other processes are: Send hands a batch over and returns,
// and the reply is told later, from a server's thread. Every
// `fail_every`-th batch is lost. Nothing is served until `gate` batches
// are out (or some seconds have passed, when there are fewer): only a
// walk that waits for no single reply gets there. Counts the most batches
// out at once, and the most threads the process had while one was handed
// over.
class QueuedLanes : public RemoteLanes {
 public:
  QueuedLanes(const files::FsPath& root, unsigned lanes, unsigned servers, unsigned fail_every,
              unsigned gate)
      : lanes_(lanes), fail_every_(fail_every), gate_(gate) {
    for (unsigned i = 0; i < servers; ++i) {
      threads_.emplace_back([this, root] {
        RemoteServer server(root, nullptr);
        std::unique_lock<std::mutex> hold(mutex_);
        came_.wait_for(hold, std::chrono::seconds(5),
                       [this] { return stopping_ || most_out_ >= gate_; });
        for (;;) {
          came_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
          if (queue_.empty()) return;
          Batch batch = std::move(queue_.front());
          queue_.pop_front();
          const unsigned call = ++calls_;
          hold.unlock();
          std::string reply;
          const bool ok = fail_every_ == 0 || call % fail_every_ != 0;
          if (ok) server.Serve(batch.request, &reply);
          hold.lock();
          --out_;
          hold.unlock();
          batch.to->Replied(batch.lane, ok, std::move(reply));
          hold.lock();
        }
      });
    }
  }
  ~QueuedLanes() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    came_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  unsigned lanes() const override { return lanes_; }
  bool Exchange(unsigned, const std::string&, std::string*) override { return false; }
  void Send(unsigned lane, std::string request, LaneReplies* to) override {
    const unsigned threads = ThreadsNow();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      most_threads_ = std::max(most_threads_, threads);
      most_out_ = std::max(most_out_, ++out_);
      queue_.push_back(Batch{lane, std::move(request), to});
    }
    came_.notify_all();
  }
  unsigned calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  unsigned most_out() {
    std::lock_guard<std::mutex> hold(mutex_);
    return most_out_;
  }
  unsigned most_threads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return most_threads_;
  }

 private:
  struct Batch {
    unsigned lane;
    std::string request;
    LaneReplies* to;
  };
  const unsigned lanes_;
  const unsigned fail_every_;
  const unsigned gate_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::deque<Batch> queue_;  // Guarded by mutex_, as are the counts below.
  bool stopping_ = false;
  unsigned calls_ = 0;
  unsigned out_ = 0;
  unsigned most_out_ = 0;
  unsigned most_threads_ = 0;
  std::vector<std::thread> threads_;
};

// Lanes that wait for each reply, counting the most threads the process
// had during an exchange.
class CountingLanes : public InProcessLanes {
 public:
  CountingLanes(const files::FsPath& root, unsigned lanes) : InProcessLanes(root, lanes) {}
  bool Exchange(unsigned lane, const std::string& request, std::string* reply) override {
    const unsigned threads = ThreadsNow();
    unsigned most = most_threads_.load();
    while (threads > most && !most_threads_.compare_exchange_weak(most, threads)) {
    }
    return InProcessLanes::Exchange(lane, request, reply);
  }
  unsigned most_threads() const { return most_threads_.load(); }

 private:
  std::atomic<unsigned> most_threads_{0};
};

// However many lanes there are, the walk carries them on a few threads of
// its own (its -j and a few more), not one for each: hundreds of lanes to
// other processes would otherwise be hundreds of threads, each with a
// chain of directories in one table of descriptors. With lanes that do
// not wait for a reply, each thread has several batches out at once; and
// the records are one thread's.
// Threads a sanitizer's runtime starts of its own, which the process's
// count of threads shows beside the walk's: ThreadSanitizer starts one
// once the first thread of the program's is made.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAYLOAD_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PAYLOAD_UNDER_TSAN 1
#endif
#if defined(PAYLOAD_UNDER_TSAN)
constexpr unsigned kSanitizerThreads = 1;
#else
constexpr unsigned kSanitizerThreads = 0;
#endif

// Records made as text where the file was hashed: its path and root.
bool TestRecordText(std::string_view path, std::string_view root, std::string* out) {
  *out = std::string(path) + " " + Hex(std::string(root));
  return true;
}

// Directories listed behind the lanes come back as runs of records joined
// there and the entries the merge decides on: with records made as text
// and without, with this process walking beside the lanes or only
// joining, the answer is one thread's.
TEST_F(HashTreeTest, DirectoriesListedBehindLanesGiveOneThreadsAnswer) {
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 150; ++f) {
      char name[32];
      snprintf(name, sizeof name, "d%d/f%d", d, f);
      ASSERT_TRUE(Write(name, std::to_string(f)));
    }
  }
  ASSERT_TRUE(Write("d1/deep/er/still/x", "x"));
  ASSERT_TRUE(Write("d2/big", files::PatternBytes(2 * kPieceBytes + 3)));
  ASSERT_TRUE(Write("d2/whole", files::PatternBytes((1 << 20) + 7)));
  ASSERT_EQ(symlink("../d1", Abs("d3/up").c_str()), 0);
  ASSERT_EQ(symlink("..", Abs("d4/loop").c_str()), 0);
  ASSERT_EQ(mkfifo(Abs("d5/pipe").c_str(), 0644), 0);
  const files::FsPath root = RunRoot();
  struct Answer {
    std::vector<std::string> reported;
    std::vector<std::string> messages;
  };
  // What the listings leave out travels with each directory.
  walk::ExcludeRules excludes;
  std::string error;
  ASSERT_TRUE(excludes.Add("f1?", &error));
  ASSERT_TRUE(excludes.Add("./d2/big", &error));
  const walk::PathScope scope({"d1", "d3/up", "d2"});
  struct Rules {
    const char* what;
    const walk::ExcludeRules* excludes;
    const walk::PathScope* scope;
  };
  const Rules rule_cases[] = {{"all", nullptr, nullptr},
                              {"excludes", &excludes, nullptr},
                              {"excludes and parts", &excludes, &scope}};
  auto observe = [&root](RemoteLanes* remote, bool text, bool remote_only, const Rules& rules) {
    Answer answer;
    LogCapture log;
    HashTreeOptions options{.jobs = 1, .remote = remote, .remote_lists = true,
                            .remote_only = remote_only, .excludes = rules.excludes,
                            .scope = rules.scope};
    RecordTextFn on_text = [&answer](std::string_view record, std::string_view) {
      answer.reported.emplace_back(record);
    };
    if (text) {
      options.encoder = &TestRecordText;
      options.on_record_text = on_text;
    }
    HashTree(
        root, options,
        [&](const files::FsPath& path, const std::string& tree_root) {
          answer.reported.push_back(path.text() + " " + Hex(tree_root));
        },
        [&](const files::FsPath& path, bool directory) {
          answer.reported.push_back((directory ? "unlisted " : "unreadable ") + path.text());
        });
    answer.messages = log.Stop();
    return answer;
  };
  for (const Rules& rules : rule_cases) {
    const Answer reference = observe(nullptr, false, false, rules);
    ASSERT_GT(reference.reported.size(), 100u) << rules.what;
    for (bool text : {false, true}) {
      for (bool remote_only : {false, true}) {
        SCOPED_TRACE(std::string(rules.what) + (text ? ", records as text" : ", roots") +
                     (remote_only ? ", joining only" : ", walking beside"));
        InProcessLanes lanes(root, 3, 0, 0, text ? &TestRecordText : nullptr);
        const Answer answer = observe(&lanes, text, remote_only, rules);
        // Joining only, every directory is listed behind the lanes. Walking
        // beside them, how much they take is a race with the thread here,
        // which a loaded machine may let take it all.
        if (remote_only) {
          EXPECT_GT(lanes.calls(), 3u);
        }
        EXPECT_EQ(answer.reported, reference.reported);
        EXPECT_EQ(answer.messages, reference.messages);
      }
    }
  }
}

// A record whose path had to be changed to be held: "odd" is not text,
// and is held as "?".
std::string HeldPath(std::string_view path) {
  const size_t odd = path.find("odd");
  if (odd == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, odd)) + "?" + std::string(path.substr(odd + 3));
}
bool RenamingRecordText(std::string_view path, std::string_view root, std::string* out) {
  *out = "R" + HeldPath(path) + " " + Hex(std::string(root));
  return path.find("odd") == std::string_view::npos;
}
bool IsRenamingRecord(std::string_view text) { return text.size() > 1 && text[0] == 'R'; }

// The text of a record whose path had to be changed no longer tells which
// file it is: it comes with the path on disk, every other record with
// none, whichever thread or process made it, and the change is logged.
TEST_F(HashTreeTest, ARenamedRecordComesWithItsPathOnDisk) {
  for (const char* name : {"a/plain", "a/odd1", "b/odd", "b/z", "top odd", "z"}) {
    ASSERT_TRUE(Write(name, name));
  }
  for (int f = 0; f < 300; ++f) ASSERT_TRUE(Write("c/f" + std::to_string(f), "c"));
  ASSERT_TRUE(Write("c/odd200", "odd among many"));
  const files::FsPath root = RunRoot();
  struct Case {
    const char* what;
    unsigned jobs;
    bool lanes;
    bool remote_only;
  };
  for (const Case& test : {Case{"one thread", 1, false, false}, Case{"three", 3, false, false},
                           Case{"lanes beside", 1, true, false},
                           Case{"lanes only", 1, true, true}}) {
    SCOPED_TRACE(test.what);
    InProcessLanes lanes(root, 3, 0, 0, &RenamingRecordText);
    std::vector<std::pair<std::string, std::string>> got;  // (text, path on disk)
    LogCapture log;
    EXPECT_TRUE(HashTree(
        root,
        {.jobs = test.jobs,
         .encoder = &RenamingRecordText,
         .on_record_text =
             [&got](std::string_view text, std::string_view disk_path) {
               got.emplace_back(text, disk_path);
             },
         .record_text_check = &IsRenamingRecord,
         .remote = test.lanes ? &lanes : nullptr,
         .remote_lists = test.lanes,
         .remote_only = test.remote_only},
        [](const files::FsPath&, const std::string&) { ADD_FAILURE() << "a root, not a text"; }));
    const std::vector<std::string> messages = log.Stop();
    // Beside the thread here, the lanes may be left nothing on a loaded
    // machine; joining only, they list everything.
    if (test.remote_only) {
      EXPECT_GT(lanes.calls(), 0u);
    }
    ASSERT_EQ(got.size(), 307u);
    std::vector<std::string> renamed;
    for (const auto& [text, disk_path] : got) {
      if (disk_path.empty()) {
        EXPECT_EQ(text.find('?'), std::string::npos) << text;
        continue;
      }
      EXPECT_EQ(text.substr(0, text.rfind(' ')), "R" + HeldPath(disk_path));
      renamed.push_back(disk_path);
    }
    EXPECT_EQ(renamed, (std::vector<std::string>{"a/odd1", "b/odd", "c/odd200", "top odd"}));
    size_t logged = 0;
    for (const std::string& message : messages) {
      if (message.find("Path recorded with U+FFFD") != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, 4u);
  }
}

TEST_F(HashTreeTest, ManyLanesAreCarriedByAFewThreads) {
  // Ranges enough for dozens of batches, and files cut into pieces.
  char name[32];
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 600; ++f) {
      snprintf(name, sizeof name, "d%d/f%d", d, f);
      ASSERT_TRUE(Write(name, std::to_string(f)));
    }
  }
  for (int b = 0; b < 4; ++b) {
    snprintf(name, sizeof name, "big%d", b);
    ASSERT_TRUE(Write(name, files::PatternBytes(2 * kPieceBytes + 5 + b)));
  }
  const std::vector<Record> reference = Hash(RunRoot(), nullptr);
  const unsigned before = ThreadsNow();
  ASSERT_GT(before, 0u);
  struct Case {
    unsigned jobs, lanes, servers, fail_every;
    bool queued;
  };
  for (const Case& test : {Case{1, 200, 0, 0, false}, Case{3, 200, 0, 0, false},
                           Case{1, 200, 8, 0, true}, Case{2, 64, 4, 7, true}}) {
    char trace[64];
    snprintf(trace, sizeof trace, "-j %u, %u %s lanes", test.jobs, test.lanes,
             test.queued ? "queued" : "waiting");
    SCOPED_TRACE(trace);
    std::unique_ptr<QueuedLanes> queued;
    std::unique_ptr<CountingLanes> waiting;
    RemoteLanes* remote;
    if (test.queued) {
      queued = std::make_unique<QueuedLanes>(RunRoot(), test.lanes, test.servers, test.fail_every,
                                             test.jobs + 4);
      remote = queued.get();
    } else {
      waiting = std::make_unique<CountingLanes>(RunRoot(), test.lanes);
      remote = waiting.get();
    }
    unsigned lane_threads = 0;
    std::vector<Record> records;
    HashTree(RunRoot(), {.jobs = test.jobs, .lane_threads_started = &lane_threads, .remote = remote},
             [&records](const files::FsPath& path, const std::string& root) {
               records.push_back({path.text(), Hex(root)});
             });
    EXPECT_EQ(records, reference);
    // The walk's workers, its lane threads, and the lanes' own servers.
    const unsigned bound = test.jobs + (test.jobs + 3) + kSanitizerThreads;
    EXPECT_GE(lane_threads, 1u);
    EXPECT_LE(lane_threads, test.jobs + 3);
    if (test.queued) {
      EXPECT_GT(queued->calls(), 0u);
      EXPECT_LE(queued->most_threads(), before + test.servers + bound);
      // More batches out than threads to carry them.
      EXPECT_GT(queued->most_out(), test.jobs + 3);
    } else {
      EXPECT_GT(waiting->calls(), 0u);
      EXPECT_LE(waiting->most_threads(), before + bound);
    }
  }
}

// Makes every call of the system call `number` fail with `error`, in this
// thread and those it starts from now on. False when that cannot be done
// here.
bool FailSystemCall(int number, int error) {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)number;
  (void)error;
  return false;
#endif
}

// Refuses unshare(2) to this process from now on, as a sandbox may, so
// that the walk's threads share one table of descriptors.
bool RefuseUnshare() { return FailSystemCall(__NR_unshare, EPERM); }

// Where every thread must share the process's table of descriptors, more
// threads must not mean files lost for want of descriptors: the chains of
// directories the threads hold open share what the limit allows. Many deep
// chains of directories, walked on eight threads under a low limit.
TEST_F(HashTreeTest, ThreadsSharingOneDescriptorTableLoseNoFile) {
  for (int chain = 0; chain < 12; ++chain) {
    std::string dir = "c" + std::to_string(chain);
    for (int level = 0; level < 40; ++level) {
      dir += "/d";
      ASSERT_TRUE(Write(dir + "/f", std::to_string(level)));
      ASSERT_TRUE(Write(dir + "/g", std::to_string(chain)));
    }
  }
  const files::FsPath root = RunRoot();
  const files::ChildResult result =
      files::RunInChild(files::ChildPrivileges::kKeep, 120, [&root]() -> std::string {
        const struct rlimit low = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "cannot lower the descriptor limit";
        if (!RefuseUnshare()) return "cannot refuse unshare";
        // The witness: the threads cannot have tables of their own.
        if (unshare(CLONE_FILES) == 0) return "unshare still allowed";
        auto observe = [&root](unsigned jobs) {
          std::vector<std::string> reported;
          LogCapture log;
          HashTree(
              root, {.jobs = jobs},
              [&](const files::FsPath& path, const std::string& tree_root) {
                reported.push_back(path.text() + " " + Hex(tree_root));
              },
              [&](const files::FsPath& path, bool) {
                reported.push_back("unread " + path.text());
              });
          for (const std::string& message : log.Stop()) reported.push_back(message);
          return reported;
        };
        const std::vector<std::string> one = observe(1);
        if (one.size() != 12 * 40 * 2) {
          return "one thread: " + std::to_string(one.size()) + " records and messages";
        }
        const std::vector<std::string> eight = observe(8);
        if (eight != one) {
          size_t unread = 0;
          for (const std::string& entry : eight) unread += entry.rfind("unread ", 0) == 0;
          return "eight threads: " + std::to_string(unread) + " entries not read of " +
                 std::to_string(eight.size());
        }
        return "";
      });
  if (result.outcome == files::ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  EXPECT_EQ(result.outcome, files::ChildOutcome::kPassed) << result.message;
}

}  // namespace
}  // namespace payload

namespace payload {
namespace {

// Keeps the requests that pass, and serves them.
class RecordingLanes : public RemoteLanes {
 public:
  explicit RecordingLanes(const files::FsPath& root) : server_(root, nullptr) {}
  unsigned lanes() const override { return 1; }
  bool Exchange(unsigned, const std::string& request, std::string* reply) override {
    requests.push_back(request);
    server_.Serve(request, reply);
    return true;
  }
  std::vector<std::string> requests;

 private:
  RemoteServer server_;
};

// A request cut short or with a byte changed is refused whole (an empty
// reply, which the walk takes for a lost lane) or answered, never read
// past its end; a server answers the same request the same way again.
TEST_F(HashTreeTest, ServersRefuseWhatTheyCannotDecode) {
  ASSERT_TRUE(Write("a/b/small", "s"));
  ASSERT_TRUE(Write("a/big", files::PatternBytes(3 * kPieceBytes + 5)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Write("c/" + std::to_string(i), std::to_string(i)));
  const files::FsPath root = RunRoot();
  RecordingLanes lanes(root);
  // Ranges, pieces and files read whole, which this process's worker may
  // take before the lane does; and directories listed whole, with every
  // item on the lane.
  for (bool lists : {false, true}) {
    const size_t before = lanes.requests.size();
    std::vector<Record> records;
    HashTree(root, {.jobs = 1, .remote = &lanes, .remote_lists = lists, .remote_only = lists},
             [&records](const files::FsPath& path, const std::string& tree_root) {
               records.push_back({path.text(), Hex(tree_root)});
             });
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[1],
              (Record{"a/big", Hex(RootOf(files::PatternBytes(3 * kPieceBytes + 5)))}));
    if (lists) {
      ASSERT_GT(lanes.requests.size(), before);
    }
  }
  RemoteServer server(root, nullptr);
  for (const std::string& request : lanes.requests) {
    std::string whole;
    server.Serve(request, &whole);
    ASSERT_FALSE(whole.empty());
    std::string again;
    server.Serve(request, &again);
    EXPECT_EQ(again, whole);
    for (size_t cut = 0; cut < request.size(); ++cut) {
      std::string reply = "x";
      server.Serve(std::string_view(request).substr(0, cut), &reply);
      EXPECT_TRUE(reply.empty()) << "cut at " << cut << " of " << request.size();
    }
    for (size_t at = 0; at < request.size(); ++at) {
      std::string changed = request;
      changed[at] = static_cast<char>(changed[at] ^ 0xff);
      std::string reply;
      server.Serve(changed, &reply);  // Must not crash or read out of bounds.
    }
  }
}

// A server given a range hashes its small files and hands its large ones
// back (their status), for the requester to give to whoever is free; asked
// for a large file on its own, it reads it whole.
// A record text of this test's own: "R", the path, NUL, the root's bytes.
bool TestRecord(std::string_view path, std::string_view root, std::string* out) {
  out->append("R");
  out->append(path);
  out->push_back('\0');
  out->append(root);
  return true;
}
bool IsTestRecord(std::string_view text) { return !text.empty() && text[0] == 'R'; }

// Lanes whose servers make records when the walk wants roots, or roots
// when it wants records (as a rank started with another command line
// would): what comes back cannot be what the walk takes, and the walk does
// those items itself instead of taking it in.
class OtherwiseServingLanes : public RemoteLanes {
 public:
  OtherwiseServingLanes(const files::FsPath& root, RecordEncoder encoder)
      : server_(root, encoder) {}
  unsigned lanes() const override { return 1; }
  bool Exchange(unsigned, const std::string& request, std::string* reply) override {
    ++calls_;
    server_.Serve(request, reply);
    return true;
  }
  unsigned calls() const { return calls_.load(); }

 private:
  RemoteServer server_;
  std::atomic<unsigned> calls_{0};
};

TEST_F(HashTreeTest, RepliesThatCannotBeRecordsOrRootsAreNotTakenIn) {
  // Enough directories that the lane takes ranges while the calling
  // thread lists.
  for (int i = 0; i < 4000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "d%d/f%d", i % 400, i);
    ASSERT_TRUE(Write(name, name));
  }
  // And directories listed whole by such servers, every one of them on
  // the lane: their runs of records and their files' outcomes alike.
  for (const auto& [records, lists] : {std::pair{true, false}, std::pair{false, false},
                                       std::pair{true, true}, std::pair{false, true}}) {
    SCOPED_TRACE(std::string(records ? "the walk makes records" : "the walk makes roots") +
                 (lists ? ", directories listed there" : ""));
    auto walk = [&, records = records, lists = lists](RemoteLanes* remote) {
      std::vector<std::string> got;
      HashTreeOptions options{.jobs = 1, .remote = remote, .remote_lists = lists,
                              .remote_only = lists};
      if (records) {
        options.encoder = &TestRecord;
        options.on_record_text = [&got](std::string_view text, std::string_view) {
          got.emplace_back(text);
        };
        options.record_text_check = &IsTestRecord;
      }
      EXPECT_TRUE(
          HashTree(RunRoot(), options, [&got](const files::FsPath& path, const std::string& root) {
            got.push_back(path.text() + '\0' + root);
          }));
      return got;
    };
    const std::vector<std::string> reference = walk(nullptr);
    ASSERT_EQ(reference.size(), 4000u);
    OtherwiseServingLanes lanes(RunRoot(), records ? nullptr : &TestRecord);
    EXPECT_EQ(walk(&lanes), reference);
    EXPECT_GT(lanes.calls(), 0u);
  }
}

TEST_F(HashTreeTest, ServersHandLargeFilesOfARangeBack) {
  ASSERT_TRUE(Write("small", "s"));
  ASSERT_TRUE(Write("large", files::PatternBytes(2 << 20)));
  struct stat root;
  ASSERT_EQ(stat(dir_.path().c_str(), &root), 0);
  RemoteServer server(RunRoot(), nullptr);
  for (const bool range : {true, false}) {
    SCOPED_TRACE(range ? "a range" : "files read whole");
    std::string request;
    remote_wire::Writer out(&request);
    out.Put<uint64_t>(root.st_dev);
    out.Put<uint64_t>(root.st_ino);
    out.Put<uint32_t>(1);  // one task
    out.Put<uint8_t>(static_cast<uint8_t>(remote_wire::Task::kFiles));
    out.Put<uint8_t>(0);   // the root, reached without "..",
    out.Put<uint32_t>(0);  // and no directory below it
    out.Put<uint8_t>(range);
    out.Put<uint32_t>(2);
    for (const char* name : {"large", "small"}) {
      out.PutString(name);
      out.Put<uint32_t>(S_IFREG);
    }
    std::string reply;
    server.Serve(request, &reply);
    remote_wire::Reader in(reply);
    ASSERT_EQ(in.Get<uint8_t>(), remote_wire::kReplyMark);
    const auto large = static_cast<remote_wire::FileState>(in.Get<uint8_t>());
    if (range) {
      ASSERT_EQ(large, remote_wire::FileState::kHandedOn);
      struct stat status;
      in.GetBytes(&status, sizeof status);
      EXPECT_EQ(status.st_size, 2 << 20);
    } else {
      ASSERT_EQ(large, remote_wire::FileState::kRead);
      EXPECT_EQ(in.Get<uint8_t>(), 1);  // hashed
      in.Get<uint8_t>();
      in.Get<uint8_t>();
      EXPECT_EQ(in.Get<uint64_t>(), uint64_t{2} << 20);
      EXPECT_EQ(in.GetString(), RootOf(files::PatternBytes(2 << 20)));
    }
    ASSERT_EQ(static_cast<remote_wire::FileState>(in.Get<uint8_t>()),
              remote_wire::FileState::kRead);
    EXPECT_EQ(in.Get<uint8_t>(), 1);
    in.Get<uint8_t>();
    in.Get<uint8_t>();
    EXPECT_EQ(in.Get<uint64_t>(), 1u);
    EXPECT_EQ(in.GetString(), RootOf("s"));
    EXPECT_TRUE(in.ok() && in.at_end());
  }
}

// Whether this thread carries a lane: set before it first exchanges a
// batch, which a lane thread does before it hashes anything itself.
thread_local bool carries_lane = false;

// Holds the walk's own worker back while held: a lane thread and the
// worker take ranges from one queue, and the worker could otherwise take
// every range before the lane takes one. Held at the first record it
// makes, the worker takes one range at most, and the lane the others. The
// wait is bounded, so that a walk that never gives the lane a range fails
// the test ("no reply was forged") instead of hanging it.
class WorkerHold {
 public:
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  void WaitUnlessLane() {
    if (carries_lane) return;
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait_for(lock, std::chrono::seconds(60), [this] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

WorkerHold worker_hold;

// TestRecord, made once the worker may go on. Unlike the encoder of a run
// it may wait, on the worker: there, at the end of the first range it
// takes, before it takes another.
bool RecordOnceReleased(std::string_view path, std::string_view root, std::string* out) {
  worker_hold.WaitUnlessLane();
  return TestRecord(path, root, out);
}

// For each task of `request`, the number of files it sends; false when a
// task is a piece (or the request cannot be read).
bool FilesPerTask(const std::string& request, std::vector<uint32_t>* files) {
  remote_wire::Reader in(request);
  in.Get<uint64_t>();  // the root's device
  in.Get<uint64_t>();  // and inode
  const uint32_t tasks = in.GetCount(1);
  for (uint32_t t = 0; t < tasks && in.ok(); ++t) {
    if (static_cast<remote_wire::Task>(in.Get<uint8_t>()) != remote_wire::Task::kFiles) {
      return false;
    }
    in.Get<uint8_t>();  // reached through ".."
    const uint32_t depth = in.GetCount(4 + 8 + 8 + 1);
    for (uint32_t d = 0; d < depth; ++d) {
      in.GetString();
      in.Get<uint64_t>();
      in.Get<uint64_t>();
      in.Get<uint8_t>();
    }
    in.Get<uint8_t>();  // may be handed on
    const uint32_t count = in.GetCount(4 + 4);
    for (uint32_t f = 0; f < count; ++f) {
      in.GetString();
      in.Get<uint32_t>();
    }
    files->push_back(count);
  }
  return in.ok() && in.at_end();
}

// One lane, to a server in this process. The first reply that hands a
// file back and holds a record of another file is rewritten, once: the
// status handed back by `forge`, and the record marked (a byte added), so
// that the walk's records show whether any of that reply was taken in.
// The walk's own worker is released then.
class ForgingLanes : public RemoteLanes {
 public:
  ForgingLanes(const files::FsPath& root, std::function<void(struct stat*)> forge)
      : server_(root, &RecordOnceReleased), forge_(std::move(forge)) {}
  unsigned lanes() const override { return 1; }
  bool Exchange(unsigned, const std::string& request, std::string* reply) override {
    carries_lane = true;
    server_.Serve(request, reply);
    if (marked_.empty() && Forge(request, reply)) worker_hold.Release();
    return true;
  }
  // The record as served and as marked; empty while nothing was forged.
  const std::string& served() const { return served_; }
  const std::string& marked() const { return marked_; }

 private:
  bool Forge(const std::string& request, std::string* reply) {
    std::vector<uint32_t> files;
    if (!FilesPerTask(request, &files)) return false;
    remote_wire::Reader in(*reply);
    std::string rewritten;
    remote_wire::Writer out(&rewritten);
    out.Put<uint8_t>(in.Get<uint8_t>());  // the reply's mark
    bool forged = false;
    std::string served;
    std::string marked;
    for (const uint32_t count : files) {
      for (uint32_t f = 0; f < count; ++f) {
        const auto state = static_cast<remote_wire::FileState>(in.Get<uint8_t>());
        out.Put<uint8_t>(static_cast<uint8_t>(state));
        if (state == remote_wire::FileState::kHandedOn) {
          struct stat status;
          in.GetBytes(&status, sizeof status);
          if (!forged) forge_(&status);
          forged = true;
          out.PutBytes(&status, sizeof status);
        } else if (state == remote_wire::FileState::kRead) {
          const uint8_t hashed = in.Get<uint8_t>();
          out.Put<uint8_t>(hashed);
          out.Put<uint8_t>(in.Get<uint8_t>());  // changed
          out.Put<uint8_t>(in.Get<uint8_t>());  // not text
          out.Put<uint64_t>(in.Get<uint64_t>());
          std::string text = in.GetString();
          if (hashed != 0 && served.empty()) {
            served = text;
            text += '!';
            marked = text;
          }
          out.PutString(text);
        }
      }
    }
    if (!in.ok() || !in.at_end() || !forged || marked.empty()) return false;
    *reply = std::move(rewritten);
    served_ = std::move(served);
    marked_ = std::move(marked);
    return true;
  }

  RemoteServer server_;
  const std::function<void(struct stat*)> forge_;
  std::string served_;
  std::string marked_;
};

// A file handed back from a range must be what only a large regular file
// can be: a reply that hands back anything else is taken for garbled and
// none of it is taken in (the mark added to another record of it does not
// show), and the walk does its items itself, with the records a walk
// without lanes gives. A status that can be a large regular file's is
// taken in. The large files hold only holes, so that a status taken in is
// read whole and never planned in pieces: a size made up then gives a
// wrong record, never an endless plan.
TEST_F(HashTreeTest, AFileHandedBackMustBeALargeRegularOne) {
  using walk_engine::kHandedOnBytes;
  // Two ranges, each with a large file that a server hands back.
  constexpr size_t kFiles = 256;
  constexpr off_t kLargeBytes = static_cast<off_t>(2 * kHandedOnBytes + 5);
  for (size_t i = 0; i < kFiles; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%03zu", i);
    if (i % 128 != 0) {
      ASSERT_TRUE(Write(name, name));
      continue;
    }
    ASSERT_TRUE(Write(name, ""));
    ASSERT_EQ(truncate(Abs(name).c_str(), kLargeBytes), 0);
    struct stat status;
    ASSERT_EQ(stat(Abs(name).c_str(), &status), 0);
    ASSERT_FALSE(SplitsIntoPieces(
        {static_cast<uint64_t>(kLargeBytes), static_cast<uint64_t>(status.st_blocks) * 512}));
  }
  auto walk = [this](RemoteLanes* remote) {
    std::vector<std::string> texts;
    EXPECT_TRUE(HashTree(
        RunRoot(),
        {.jobs = 1,
         .encoder = &RecordOnceReleased,
         .on_record_text = [&texts](std::string_view text,
                                    std::string_view) { texts.emplace_back(text); },
         .record_text_check = &IsTestRecord,
         .remote = remote},
        [](const files::FsPath&, const std::string&) {}));
    return texts;
  };
  const std::vector<std::string> reference = walk(nullptr);
  ASSERT_EQ(reference.size(), kFiles);

  struct Case {
    const char* what;
    mode_t type;                // 0 keeps the type served
    std::optional<off_t> size;  // empty keeps the size served
    bool taken_in;
  };
  const Case kCases[] = {
      {"the status served", 0, std::nullopt, true},
      {"a regular file of the least size handed back", S_IFREG,
       static_cast<off_t>(kHandedOnBytes), true},
      {"a directory", S_IFDIR, std::nullopt, false},
      {"a character device", S_IFCHR, std::nullopt, false},
      {"a symbolic link", S_IFLNK, std::nullopt, false},
      {"an empty file", 0, 0, false},
      {"a byte less than the least size handed back", 0, static_cast<off_t>(kHandedOnBytes) - 1,
       false},
      {"a negative size", 0, -1, false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    ForgingLanes lanes(RunRoot(), [&test](struct stat* status) {
      if (test.type != 0) status->st_mode = test.type | (status->st_mode & 07777);
      if (test.size) status->st_size = *test.size;
    });
    worker_hold.Hold();
    const std::vector<std::string> texts = walk(&lanes);
    worker_hold.Release();  // when nothing was forged
    ASSERT_FALSE(lanes.marked().empty()) << "no reply was forged";
    const bool marked = std::find(texts.begin(), texts.end(), lanes.marked()) != texts.end();
    EXPECT_EQ(marked, test.taken_in) << (marked ? "the forged reply was taken in"
                                                : "the forged reply was refused");
    // Besides the mark, the records a walk without lanes gives.
    std::vector<std::string> expected = reference;
    if (marked) {
      const auto served = std::find(expected.begin(), expected.end(), lanes.served());
      ASSERT_NE(served, expected.end());
      *served = lanes.marked();
    }
    EXPECT_TRUE(texts == expected) << "other records than a walk without lanes gives";
  }
}

// Makes every getdents64(2) fail with EIO in this thread and those it
// starts from now on, as a failing disk or a lost network file system may:
// a directory opens but its listing breaks off at its first read.
bool FailListings() { return FailSystemCall(__NR_getdents64, EIO); }

// A directory opened whose listing then fails is reported unread, with a
// message, as one that cannot be opened is: its records are not all there.
TEST_F(HashTreeTest, AListingThatBreaksOffIsReported) {
  ASSERT_TRUE(Write("a", "a"));
  ASSERT_TRUE(Write("d/b", "b"));
  const files::FsPath root = RunRoot();
  const files::ChildResult result =
      files::RunInChild(files::ChildPrivileges::kKeep, 120, [&root]() -> std::string {
        auto observe = [&root](unsigned jobs) {
          std::vector<std::string> reported;
          LogCapture log;
          HashTree(
              root, {.jobs = jobs},
              [&](const files::FsPath& path, const std::string&) {
                reported.push_back(path.text());
              },
              [&](const files::FsPath& path, bool directory) {
                reported.push_back((directory ? "unlisted " : "unreadable ") + path.text());
              });
          for (const std::string& message : log.Stop()) reported.push_back(message);
          return reported;
        };
        // The control: listed, the tree has its two files and no message.
        const std::vector<std::string> listed = observe(1);
        if (listed != std::vector<std::string>{"a", "d/b"}) {
          std::string got;
          for (const std::string& entry : listed) got += " [" + entry + "]";
          return "listed:" + got;
        }
        if (!FailListings()) return "cannot make listings fail";
        for (const unsigned jobs : {1u, 4u}) {
          const std::vector<std::string> broken = observe(jobs);
          std::string got;
          for (const std::string& entry : broken) got += " [" + entry + "]";
          if (broken.size() != 2 || broken[0] != "unlisted " ||
              broken[1].rfind("Could not read ", 0) != 0) {
            return std::to_string(jobs) + " jobs, listings failing:" + got;
          }
        }
        return "";
      });
  if (result.outcome == files::ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  EXPECT_EQ(result.outcome, files::ChildOutcome::kPassed) << result.message;
}

TEST_F(HashTreeTest, ServersReadNothingForAnotherRoot) {
  ASSERT_TRUE(Write("a", "aa"));
  ASSERT_TRUE(Write("b", "b"));
  struct stat root;
  ASSERT_EQ(stat(dir_.path().c_str(), &root), 0);
  RemoteServer server(RunRoot(), nullptr);
  struct Case {
    const char* what;
    uint64_t inode;
    bool read;
  };
  const Case cases[] = {
      {"this root", root.st_ino, true},
      {"a root with the next inode", root.st_ino + 1, false},
      {"a root with the previous inode", root.st_ino - 1, false},
      {"a root with no inode", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request;
    remote_wire::Writer out(&request);
    out.Put<uint64_t>(root.st_dev);
    out.Put<uint64_t>(c.inode);
    out.Put<uint32_t>(1);  // one task
    out.Put<uint8_t>(static_cast<uint8_t>(remote_wire::Task::kFiles));
    out.Put<uint8_t>(0);   // the root, reached without "..",
    out.Put<uint32_t>(0);  // and no directory below it
    out.Put<uint8_t>(0);   // nothing handed back
    out.Put<uint32_t>(2);
    for (const char* name : {"a", "b"}) {
      out.PutString(name);
      out.Put<uint32_t>(S_IFREG);
    }
    std::string reply;
    server.Serve(request, &reply);
    // Another root gets the empty reply of a refusal: the walk then does
    // the files itself rather than take them for unreadable.
    if (!c.read) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    remote_wire::Reader in(reply);
    ASSERT_EQ(in.Get<uint8_t>(), remote_wire::kReplyMark);
    for (const std::string content : {"aa", "b"}) {
      ASSERT_EQ(static_cast<remote_wire::FileState>(in.Get<uint8_t>()),
                remote_wire::FileState::kRead);
      EXPECT_EQ(in.Get<uint8_t>(), 1);  // hashed
      in.Get<uint8_t>();
      in.Get<uint8_t>();
      EXPECT_EQ(in.Get<uint64_t>(), content.size());
      EXPECT_EQ(in.GetString(), RootOf(content));
    }
    EXPECT_TRUE(in.ok() && in.at_end());
  }
}

TEST(RemoteWireTest, AStringLongerThanWhatIsLeftIsNotRead) {
  // Each message is read from a heap buffer of exactly its size, so that a
  // read past its end is one past the allocation.
  struct Case {
    const char* what;
    uint32_t size;      // the length the message gives
    std::string bytes;  // what follows it
    bool ok;
  };
  const Case cases[] = {
      {"all that is left", 3, "abc", true},
      {"less than is left", 2, "abc", true},
      {"nothing, at the end", 0, "", true},
      {"one past what is left", 4, "abc", false},
      {"one past the end, with nothing left", 1, "", false},
      {"far past what is left", 1000, "abc", false},
      {"the largest length", UINT32_MAX, "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    remote_wire::Writer out(&message);
    out.Put<uint32_t>(c.size);
    out.PutBytes(c.bytes.data(), c.bytes.size());
    const std::unique_ptr<char[]> buffer(new char[message.size()]);
    memcpy(buffer.get(), message.data(), message.size());
    remote_wire::Reader in(std::string_view(buffer.get(), message.size()));
    const std::string text = in.GetString();
    EXPECT_EQ(in.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.bytes.substr(0, c.size));
      EXPECT_EQ(in.at_end(), c.size == c.bytes.size());
    } else {
      EXPECT_EQ(text, "");
      // Nothing more is read once a read has failed.
      EXPECT_EQ(in.Get<uint8_t>(), 0);
      EXPECT_FALSE(in.ok());
    }
  }
  // A length that is itself cut short.
  const std::unique_ptr<char[]> two(new char[2]{4, 0});
  remote_wire::Reader in(std::string_view(two.get(), 2));
  EXPECT_EQ(in.GetString(), "");
  EXPECT_FALSE(in.ok());
}

}  // namespace
}  // namespace payload
