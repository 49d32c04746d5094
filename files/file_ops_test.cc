/*
 * Exercises the file_ops functions, and WriteWholeFile from files/file_write.h, against real
 * files, links, pipes and directories. The tests share a fixture whose temporary directory is also
 * the working directory, so bare names and the absolute paths from At reach the same files. Many
 * tests are tables of cases run in order, and some later cases build on what earlier ones left.
 * What could hang, or needs other privileges or process limits, runs in a child process whose
 * callback returns an empty string for success and a message for failure. Results are then checked
 * with plain system calls and the test helpers.
 */
#include "files/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/child_process_test_util.h"
#include "files/file_write.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

using Names = std::vector<std::string>;

// Seconds after which a child that should have returned at once counts as
// blocked.
constexpr unsigned kPromptSeconds = 10;

// Gives each test a directory of its own and a fixed file-creation mask, so exact directory
// listings and exact permission bits can be expected.
class FileOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary directory";
    // The mask belongs to the whole process, so the old one is kept for TearDown. With 022, a mode
    // of 0666 becomes 0644 and 0777 becomes 0755, while 0700 stays as it is.
    previous_mask_ = umask(022);
  }
  void TearDown() override { umask(previous_mask_); }

  // The absolute path stays valid when the working directory moves, as it does in the test that
  // removes the directory it stands in.
  std::string At(const std::string& name) const { return temp_.path() + "/" + name; }

  ScopedTempDir temp_;
  mode_t previous_mask_ = 0;
};

// Uses lstat, so a symbolic link gives its own mode, not its target's. The failure value 01000000
// lies above the mask 07777, so a missing file can't match an expected mode.
mode_t PermissionsOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 01000000;
}

// A symbolic link to a directory counts as false here, unlike in MakeDirectories, which follows
// links with stat.
bool IsDirectory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Because lstat does not follow links, true also proves that a name which used to be a link no
// longer is one.
bool IsRegularFile(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A skipped child counts as a failure here, so tests that drop privileges must handle kSkipped
// before calling this. The expectation is not fatal, so the checks on the files after it still
// run.
void ExpectChildPassed(const ChildResult& result) {
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
}

// ---------------------------------------------------------------------------
// Working directory and resolution.

TEST_F(FileOpsTest, QueryWorkingDirGivesTheCurrentDirectory) {
  FsPath cwd;
  ASSERT_TRUE(QueryWorkingDir(&cwd));
  // Compares text, so it needs the fixture's path to be free of symbolic links, as the path getcwd
  // returns is.
  EXPECT_EQ(cwd.text(), temp_.path());
}

TEST_F(FileOpsTest, QueryWorkingDirLeavesOutAloneWhenTheDirectoryIsGone) {
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  // The absolute path is needed because the process now stands inside "gone", where the bare name
  // would mean "gone/gone". Linux lets an empty directory be removed while it is in use, and
  // getcwd then fails.
  ASSERT_EQ(rmdir(At("gone").c_str()), 0);
  FsPath out("keep");
  EXPECT_FALSE(QueryWorkingDir(&out));
  EXPECT_EQ(out.text(), "keep");
  // Goes back to a directory that exists, so that bare names resolve again.
  ASSERT_EQ(chdir(temp_.path().c_str()), 0);
}

TEST_F(FileOpsTest, ResolvePath) {
  ASSERT_EQ(mkdir("sub", 0700), 0);
  ASSERT_TRUE(WriteTestFile("sub/f", "x"));
  ASSERT_EQ(symlink("sub", "link"), 0);
  struct Case {
    const char* path;
    std::string expected;
  };
  // The failing cases differ: "missing" lacks its last part, "sub/missing/f" a middle one, and
  // "sub/f/x" goes through a regular file. "link/f" must come back as "sub/f", with the link
  // replaced by its target.
  const Case cases[] = {
      {"sub/f", At("sub/f")},  {"./sub/../sub/f", At("sub/f")},
      {"link/f", At("sub/f")}, {".", temp_.path()},
      {"missing", ""},         {"sub/missing/f", ""},
      {"sub/f/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolvePath(FsPath(c.path)).text(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Directory creation.

TEST_F(FileOpsTest, MakeDirectoriesCreatesEveryMissingAncestor) {
  struct Case {
    std::string path;
    std::vector<std::string> made;
  };
  // The order matters: "a/b/d/" relies on the first case having made "a/b", so only "d" is new.
  // For "." there is nothing to make, and the call must still succeed.
  const Case cases[] = {
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"a/b/d/", {"a/b/d"}},  // Trailing separator; "a/b" exists by now.
      {At("x/y"), {"x", "x/y"}},
      {".", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(MakeDirectories(FsPath(c.path)));
    for (const std::string& dir : c.made) {
      SCOPED_TRACE(dir);
      EXPECT_TRUE(IsDirectory(At(dir)));
      // The mask 022 takes no bits from 0700, so the mode arrives whole, on the ancestors as well
      // as on the last directory.
      EXPECT_EQ(PermissionsOf(At(dir)), 0700u);
    }
  }
  // Only the topmost names show here, and a stray entry from the "." or trailing separator case
  // would add to them.
  EXPECT_EQ(ListNames(temp_.path()), (Names{"a", "x"}));
}

TEST_F(FileOpsTest, MakeDirectoriesOnAnExistingDirectoryChangesNothing) {
  // 0755 differs from the 0700 that MakeDirectories uses, so a directory made anew or given a new
  // mode would be noticed.
  ASSERT_EQ(mkdir("d", 0755), 0);
  EXPECT_TRUE(MakeDirectories(FsPath("d")));
  EXPECT_EQ(PermissionsOf(At("d")), 0755u);
  EXPECT_EQ(ListNames(At("d")), Names{});
}

TEST_F(FileOpsTest, MakeDirectoriesFailsOnSomethingInTheWay) {
  ASSERT_TRUE(WriteTestFile("file", "x"));
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  // For "file/b/c" the walk starts at the top and stops at "file", which is no directory and makes
  // mkdir fail. For "dangling/b", stat fails through the link, and mkdir fails too because the
  // link's name is taken.
  const char* const kPaths[] = {"file", "file/b", "file/b/c", "dangling/b"};
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(MakeDirectories(FsPath(path)));
  }
  EXPECT_TRUE(IsRegularFile(At("file")));
  // The absence of "missing" shows that no directory was made through the dangling link.
  EXPECT_EQ(ListNames(temp_.path()), (Names{"dangling", "file"}));
}

TEST_F(FileOpsTest, MakeDirectoriesFailsWithoutPermissionAndKeepsWhatItMade) {
  ASSERT_EQ(mkdir("open", 0777), 0);
  // The mask cut the mkdir mode to 0755, which would keep the child's user from creating anything
  // here; chmod is not subject to the mask.
  ASSERT_EQ(chmod("open", 0777), 0);
  // Closed to its owner too, so that the case holds for a test run without
  // root privileges as well.
  ASSERT_EQ(mkdir("open/locked", 0555), 0);
  const std::string root = temp_.path();
  const ChildResult result = RunInChild(ChildPrivileges::kDropToNobody, kPromptSeconds, [&] {
    if (MakeDirectories(FsPath(root + "/open/locked/x/y"))) return std::string("made below locked");
    // This is the control: the same user succeeds beside "locked", so the refusal above comes from
    // that directory's mode and not from a child that can write nowhere.
    if (!MakeDirectories(FsPath(root + "/open/mine/z"))) return std::string("open dir refused");
    return std::string();
  });
  if (result.outcome == ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  ExpectChildPassed(result);
  // The walk fails at "x", so "y" is not tried and nothing appears below "locked".
  EXPECT_EQ(ListNames(At("open/locked")), Names{});
  EXPECT_TRUE(IsDirectory(At("open/mine/z")));
}

// ---------------------------------------------------------------------------
// Streams.

TEST_F(FileOpsTest, OpenStdioStreamMarksCloseOnExec) {
  ASSERT_TRUE(WriteTestFile("f", "abc"));
  FILE* stream = OpenStdioStream(FsPath("f"), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, 0);
  char buffer[4] = {};
  // Asks for four bytes of a three-byte file, so a count of 3 shows the end was reached, and the
  // zeroed fourth byte ends the string for the comparison below.
  EXPECT_EQ(fread(buffer, 1, sizeof buffer, stream), 3u);
  EXPECT_STREQ(buffer, "abc");
  fclose(stream);
  EXPECT_EQ(OpenStdioStream(FsPath("missing"), "rb"), nullptr);
}

// ---------------------------------------------------------------------------
// Reading.

// ReadWholeFile is ReadFileUpTo without a limit, so the cases without one
// check it too.
TEST_F(FileOpsTest, ReadFileUpToKeepsTheLimit) {
  struct Case {
    size_t file_size;
    size_t max_bytes;
    bool whole;
  };
  // `whole` is true exactly when file_size <= max_bytes. An empty file fits a limit of 0, while 10
  // bytes under a limit of 9 fail with the first 9 delivered. In the last case the limit falls 7
  // bytes into the third chunk, so that chunk must be cut.
  constexpr Case kCases[] = {
      {0, SIZE_MAX, true},
      {0, 0, true},
      {1, 0, false},
      {10, 10, true},
      {10, 9, false},
      {kReadChunkBytes, kReadChunkBytes, true},
      {kReadChunkBytes + 1, SIZE_MAX, true},
      {kReadChunkBytes + 1, kReadChunkBytes + 1, true},
      {kReadChunkBytes + 1, kReadChunkBytes, false},
      {3 * kReadChunkBytes + 5, 2 * kReadChunkBytes + 7, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.file_size) + " bytes, limit " + std::to_string(c.max_bytes));
    const std::string contents = PatternBytes(c.file_size);
    ASSERT_TRUE(WriteTestFile("f", contents));
    // The old text must vanish even when the file is empty or the limit is 0, since the reader
    // appends to *out after clearing it.
    std::string out = "stale";
    EXPECT_EQ(ReadFileUpTo(FsPath("f"), &out, c.max_bytes), c.whole);
    EXPECT_EQ(out, c.whole ? contents : contents.substr(0, c.max_bytes));
    // Without an output string the file is still read and held against the limit, so the result
    // must be the same.
    EXPECT_EQ(ReadFileUpTo(FsPath("f"), nullptr, c.max_bytes), c.whole);
    if (c.max_bytes == SIZE_MAX) {
      out = "stale";
      EXPECT_TRUE(ReadWholeFile(FsPath("f"), &out));
      EXPECT_EQ(out, contents);
    }
  }
}

// Every path but the missing one names a readable file; the parent
// reference alone makes the read fail. Nothing is handed on either way.
TEST_F(FileOpsTest, ReadingRefusesParentReferencesAndMissingFiles) {
  // To the kernel "..." and " .." are ordinary directory names, but the reader must refuse them as
  // parent references just as it does "..".
  for (const char* dir : {"...", " ..", "sub"}) ASSERT_EQ(mkdir(dir, 0700), 0);
  for (const char* file : {".../f", " ../f", "f"}) ASSERT_TRUE(WriteTestFile(file, "data"));
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {
      {".../f", true},        {" ../f", true},    {"sub/../f", true},
      {At("sub/../f"), true}, {"missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Reads by another route first, proving that the system can open the path; otherwise the
    // refusal below could be mistaken for a missing file.
    ASSERT_EQ(ReadTestFile(c.path), c.exists ? "data" : "<unreadable>");
    std::string out = "stale";
    EXPECT_FALSE(ReadWholeFile(FsPath(c.path), &out));
    EXPECT_EQ(out, "");
    int calls = 0;
    ReadReport report;
    // A leftover 99 would show that the report was not reset before the path was refused.
    report.bytes_read = 99;
    EXPECT_FALSE(ReadFileChunks(
        FsPath(c.path), SIZE_MAX, ChunkSource::kMappingAllowed,
        [&](const char*, size_t) { ++calls; }, &report));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(report.bytes_read, 0u);
  }
}

// Each entry would block an ordinary open or read forever, or is no file at
// all; reading must refuse it at once. The read runs in a child bounded by an
// alarm so that a regression fails instead of hanging the suite.
TEST_F(FileOpsTest, ReadingRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(symlink("fifo", "link-to-fifo"), 0);
  ASSERT_EQ(mkdir("dir", 0700), 0);
  // Binding is what creates the "socket" entry in the directory; no connection is ever made.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // A bare name keeps within the small fixed size of sun_path, which a long temporary path could
  // exceed.
  snprintf(address.sun_path, sizeof address.sun_path, "%s", "socket");
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> paths = {"fifo",   "link-to-fifo", "dir",
                                    "socket", "/dev/zero",    "/dev/null"};
  // A copy of /dev/zero where the tree is, when device nodes can be made.
  if (mknod("zero", S_IFCHR | 0600, makedev(1, 5)) == 0) {
    paths.push_back("zero");
  } else {
    std::printf("no copy of a device: %s\n", strerror(errno));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ExpectChildPassed(RunInChild(ChildPrivileges::kKeep, kPromptSeconds, [&] {
      int calls = 0;
      ReadReport report;
      if (ReadFileChunks(
              FsPath(path), SIZE_MAX, ChunkSource::kMappingAllowed,
              [&](const char*, size_t) { ++calls; }, &report)) {
        return std::string("read succeeded");
      }
      // Failing is not enough: the consumer must not have been called, and the report must show
      // zero bytes.
      if (calls != 0 || report.bytes_read != 0) return std::string("bytes handed on");
      std::string out = "stale";
      if (ReadWholeFile(FsPath(path), &out) || !out.empty()) return std::string("whole read");
      return std::string();
    }));
  }
  close(listener);
}

TEST_F(FileOpsTest, ReadingFailsWithoutPermission) {
  ASSERT_TRUE(WriteTestFile("secret", "data"));
  // Mode 0 does not stop root from reading, which is why the read runs in a child that has dropped
  // its privileges.
  ASSERT_EQ(chmod("secret", 0), 0);
  const std::string path = At("secret");
  const ChildResult result = RunInChild(ChildPrivileges::kDropToNobody, kPromptSeconds, [&] {
    std::string out = "stale";
    return ReadWholeFile(FsPath(path), &out) || !out.empty() ? std::string("read it")
                                                             : std::string();
  });
  if (result.outcome == ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  ExpectChildPassed(result);
}

// How a consumer changes the file it is handed.
enum class Change { kNone, kTruncate, kAppendByte, kOverwriteFirstByte };

// Applies `change` to the file `name`; false when a call failed.
bool ChangeFile(const char* name, Change change, off_t new_size) {
  switch (change) {
    case Change::kNone:
      return true;
    case Change::kTruncate:
      // Truncating to a larger size extends the file with zero bytes, so this one case serves both
      // to grow and to shrink it.
      return truncate(name, new_size) == 0;
    case Change::kAppendByte:
    case Change::kOverwriteFirstByte: {
      // With O_APPEND the byte lands at the end and the size grows by one. Without it the write
      // starts at offset 0 and replaces the first byte, leaving the size alone.
      const int fd = open(name, O_WRONLY | (change == Change::kAppendByte ? O_APPEND : 0));
      if (fd < 0) return false;
      const bool written = write(fd, "!", 1) == 1;
      // close comes first in the condition so that the descriptor is released even when the write
      // failed.
      return close(fd) == 0 && written;
    }
  }
  return false;
}

// The size at open tells when a file's last byte has come; a file whose
// size grows meanwhile must still be read to its new end, under the limit
// as it stands at that end, one that shrinks fails as cut short, and any
// change is reported.
TEST_F(FileOpsTest, ReadFileChunksReadsAFileThatChangesToItsEnd) {
  // Two whole chunks, so a change after chunk 1 comes in the middle of the file, and one after
  // chunk 2 comes once every byte of the original size has been handed on.
  constexpr size_t kSize = 2 * kReadChunkBytes;
  struct Case {
    const char* name;
    size_t max_bytes;
    int change_at_chunk;  // 0: no change
    Change change;
    off_t new_size;  // For kTruncate.
    bool whole;
    size_t handed_on;
  };
  // When the file grows by 3 bytes after chunk 2 under a limit of kSize, the result turns false
  // with exactly kSize bytes handed on; a limit of kSize + 3 lets the same growth through. The
  // shrunk file yields one chunk and 10 bytes, then fails for ending before its size at open.
  constexpr Case kCases[] = {
      {"unchanged", SIZE_MAX, 0, Change::kNone, 0, true, kSize},
      {"unchanged at the limit", kSize, 0, Change::kNone, 0, true, kSize},
      {"grown early", SIZE_MAX, 1, Change::kTruncate, kSize + 3, true, kSize + 3},
      {"grown after its last byte", SIZE_MAX, 2, Change::kTruncate, kSize + 3, true, kSize + 3},
      {"grown past the limit after its last byte", kSize, 2, Change::kTruncate, kSize + 3, false,
       kSize},
      {"grown to the limit", kSize + 3, 2, Change::kTruncate, kSize + 3, true, kSize + 3},
      {"shrunk", SIZE_MAX, 1, Change::kTruncate, kReadChunkBytes + 10, false, kReadChunkBytes + 10},
      {"appended to", SIZE_MAX, 1, Change::kAppendByte, 0, true, kSize + 1},
      {"rewritten in place", SIZE_MAX, 1, Change::kOverwriteFirstByte, 0, true, kSize},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("f", PatternBytes(kSize)));
    // Timestamps are coarse; put the old ones well in the past so that the
    // change cannot land on the same tick.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", past, 0), 0);
    int chunks = 0;
    bool changed = false;
    std::string joined;
    ReadReport report;
    EXPECT_EQ(ReadFileChunks(
                  FsPath("f"), c.max_bytes, ChunkSource::kCopiesOnly,
                  [&](const char* data, size_t size) {
                    joined.append(data, size);
                    // The count is 1 at the first chunk, so a change_at_chunk of 0 never matches,
                    // and any other value matches once.
                    if (++chunks == c.change_at_chunk)
                      changed = ChangeFile("f", c.change, c.new_size);
                  },
                  &report),
              c.whole);
    // Guards the test itself: it fails if the chosen chunk never came or if ChangeFile could not
    // make the change.
    EXPECT_EQ(changed, c.change_at_chunk != 0);
    EXPECT_EQ(report.bytes_read, c.handed_on);
    EXPECT_EQ(joined.size(), c.handed_on);
    // Growth by truncate reads as zero bytes after the old contents; the
    // byte overwritten had been handed on before.
    std::string expected = PatternBytes(kSize);
    if (c.change == Change::kAppendByte) expected += '!';
    // Cuts the pattern for the shrunk file and pads it with zeros for one grown by truncation.
    // After an append the length is already kSize + 1, so nothing changes.
    expected.resize(c.handed_on, '\0');
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(report.changed_while_read, c.change_at_chunk != 0);
  }
}

constexpr ChunkSource kSources[] = {ChunkSource::kCopiesOnly, ChunkSource::kMappingAllowed};

const char* SourceName(ChunkSource source) {
  return source == ChunkSource::kCopiesOnly ? "copies" : "mapping";
}

// Sizes of a few chunks, around 1 MiB, where mapping begins, and around the
// 4 MiB windows; each read whole, to the byte, and cut by a limit.
TEST_F(FileOpsTest, ReadFileChunksHandsOnBoundedChunksWholeAndInOrder) {
  constexpr size_t kMiB = 1 << 20;
  // The last size fills two 4 MiB windows and leaves 4097 bytes for a third, so the step from
  // window to window and a short last window are both covered.
  constexpr size_t kSizes[] = {
      3 * kReadChunkBytes + 5, kMiB - 1, kMiB, kMiB + 1, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1,
      8 * kMiB + 4097};
  for (const size_t size : kSizes) {
    const std::string contents = PatternBytes(size);
    ASSERT_TRUE(WriteTestFile("f", contents));
    for (const ChunkSource source : kSources) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + SourceName(source));
      struct Limit {
        size_t max_bytes;
        bool whole;
      };
      // The limit size - 1 must fail for one byte too many, and kReadChunkBytes + 3 stops 3 bytes
      // into the second chunk.
      const Limit limits[] = {
          {SIZE_MAX, true}, {size, true}, {size - 1, false}, {kReadChunkBytes + 3, false}};
      for (const Limit limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit.max_bytes));
        std::string joined;
        bool oversized = false;
        ReadReport report;
        EXPECT_EQ(ReadFileChunks(
                      FsPath("f"), limit.max_bytes, source,
                      [&](const char* data, size_t chunk) {
                        // Gathered in a flag and checked once after the read, so a bad chunk size
                        // gives one failure rather than one for every chunk.
                        oversized = oversized || chunk == 0 || chunk > kReadChunkBytes;
                        joined.append(data, chunk);
                      },
                      &report),
                  limit.whole);
        EXPECT_FALSE(oversized);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to 8 MiB
        // each, on a mismatch.
        EXPECT_TRUE(joined == contents.substr(0, std::min(size, limit.max_bytes)));
        EXPECT_EQ(report.bytes_read, joined.size());
        EXPECT_FALSE(report.changed_while_read);
      }
    }
  }
}

// Such files show a size of 0 and yet hold bytes.
TEST_F(FileOpsTest, ReadWholeFileReadsAFileWhoseSizeShowsZero) {
  struct stat status;
  ASSERT_EQ(stat("/proc/self/status", &status), 0);
  // Checks the premise first: if this file showed a real size, the read below would prove nothing
  // about files that show 0.
  ASSERT_EQ(status.st_size, 0);
  std::string out;
  EXPECT_TRUE(ReadWholeFile(FsPath("/proc/self/status"), &out));
  EXPECT_NE(out.find("Name:"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Writing.

TEST_F(FileOpsTest, WriteWholeFileCreatesOrReplacesTheWholeFile) {
  // At 5000 bytes it is far longer than the 5 bytes of "short" that replace it, so any tail of the
  // old contents left behind would show.
  ASSERT_TRUE(WriteTestFile("longer", std::string(5000, 'o')));
  const std::string big = PatternBytes(3 * kReadChunkBytes + 1);
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {{"empty", ""}, {"new", "fresh"}, {"longer", "short"}, {"big", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t size = static_cast<int32_t>(c.contents.size());
    EXPECT_EQ(WriteWholeFile(FsPath(c.name), c.contents.data(), size), size);
    EXPECT_EQ(ReadTestFile(At(c.name)), c.contents);
    EXPECT_EQ(PermissionsOf(At(c.name)), 0644u);  // 0666 less the mask 022.
  }
  // An exact listing also catches a temporary file left beside the results.
  EXPECT_EQ(ListNames(temp_.path()), (Names{"big", "empty", "longer", "new"}));
}

TEST_F(FileOpsTest, WriteWholeFileReplacesASymbolicLinkNotItsTarget) {
  ASSERT_TRUE(WriteTestFile("target", "precious"));
  ASSERT_EQ(symlink("target", "link"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(WriteWholeFile(FsPath(name), "new", 3), 3);
    // The check does not follow links, so it shows that the link itself gave way to a regular
    // file.
    EXPECT_TRUE(IsRegularFile(At(name)));
    EXPECT_EQ(ReadTestFile(At(name)), "new");
  }
  EXPECT_EQ(ReadTestFile(At("target")), "precious");
  // "missing" must not appear, which it would if the write had gone through the dangling link.
  EXPECT_EQ(ListNames(temp_.path()), (Names{"dangling", "link", "target"}));
}

TEST_F(FileOpsTest, WriteWholeFileRefusesAndTouchesNothing) {
  ASSERT_EQ(mkdir("dir", 0700), 0);
  ASSERT_TRUE(WriteTestFile("dir/inside", "kept"));
  ASSERT_TRUE(WriteTestFile("file", "kept"));
  struct Case {
    const char* path;
    int32_t size;
  };
  // The first three paths can't be written as files: a directory, a name in a missing directory,
  // and a name below a regular file. The next two have a negative size, once for a new name and
  // once for an existing file, and the last is the empty path.
  constexpr Case kCases[] = {{"dir", 3},  {"missing/f", 3}, {"file/f", 3},
                             {"new", -1}, {"file", -5},     {"", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WriteWholeFile(FsPath(c.path), "abc", c.size), -1);
  }
  EXPECT_EQ(ListNames(temp_.path()), (Names{"dir", "file"}));
  EXPECT_EQ(ListNames(At("dir")), Names{"inside"});
  EXPECT_EQ(ReadTestFile(At("file")), "kept");
}

TEST_F(FileOpsTest, WriteWholeFileRefusesAFileItMayNotWrite) {
  // Write permission on the directory is enough to rename a new file over someone else's, so with
  // 0777 here the refusal has to come from the mode of "theirs" itself.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0777), 0);
  ASSERT_TRUE(WriteTestFile("theirs", "kept"));
  ASSERT_EQ(chmod("theirs", 0444), 0);
  const std::string root = temp_.path();
  const ChildResult result = RunInChild(ChildPrivileges::kDropToNobody, kPromptSeconds, [&] {
    if (WriteWholeFile(FsPath(root + "/theirs"), "new", 3) != -1) return std::string("replaced");
    // The control: the same user can create a file in this directory, so the refusal above
    // concerns "theirs" alone.
    if (WriteWholeFile(FsPath(root + "/mine"), "own", 3) != 3) return std::string("own refused");
    return std::string();
  });
  if (result.outcome == ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  ExpectChildPassed(result);
  EXPECT_EQ(ReadTestFile(At("theirs")), "kept");
  EXPECT_EQ(ReadTestFile(At("mine")), "own");
  EXPECT_EQ(ListNames(temp_.path()), (Names{"mine", "theirs"}));
}

// A size limit cuts the write short, as a full disk would.
TEST_F(FileOpsTest, WriteWholeFileCutShortKeepsThePreviousFile) {
  ASSERT_TRUE(WriteTestFile("manifest", "previous good contents"));
  const std::string big = PatternBytes(3 * 4096);
  ExpectChildPassed(RunInChild(ChildPrivileges::kKeep, kPromptSeconds, [&] {
    // By default this signal ends the process when a write passes the size limit. Ignored, it
    // leaves the write to fail with EFBIG, which the test can observe.
    signal(SIGXFSZ, SIG_IGN);
    // The contents are 12288 bytes, so at most the first third can be written. Both the soft and
    // the hard limit are lowered, which an unprivileged process can't undo, so this must stay in
    // the child.
    const rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    const int32_t result =
        WriteWholeFile(FsPath("manifest"), big.data(), static_cast<int32_t>(big.size()));
    if (result != -1) return "wrote " + std::to_string(result);
    // errno must still hold the write's own error after whatever cleanup follows it.
    if (errno != EFBIG) return std::string("errno ") + strerror(errno);
    return std::string();
  }));
  EXPECT_EQ(ReadTestFile(At("manifest")), "previous good contents");
  // The partly written data must not remain under another name either.
  EXPECT_EQ(ListNames(temp_.path()), Names{"manifest"});
}

}  // namespace
}  // namespace files
