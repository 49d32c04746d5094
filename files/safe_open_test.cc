// The safe open: what is not a regular file is refused unopened, pseudo
// file systems where asked, and the reopen through the reading thread's own
// /proc entry, which must be the way taken, closed with its thread, and
// given up once for the whole process where /proc is missing; where only
// the trusted change a directory, the open at once with the same answers.
#include "files/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files/child_process_test_util.h"
#include "files/file_ops.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

class SafeOpenTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
  ScopedTempDir temp_;
};

TEST(MayOpenWalkedEntryTest, RefusesEveryKnownTypeButRegularFiles) {
  struct Case {
    const char* name;
    mode_t mode;
    bool may_open;
  };
  constexpr Case kCases[] = {
      {"regular file", S_IFREG | 0644, true},
      {"regular file, no permissions", S_IFREG, true},
      {"status unknown", 0, true},
      {"named pipe", S_IFIFO | 0600, false},
      {"socket", S_IFSOCK | 0755, false},
      {"character device", S_IFCHR | 0666, false},
      {"block device", S_IFBLK | 0660, false},
      {"directory", S_IFDIR | 0755, false},
      {"symbolic link", S_IFLNK | 0777, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayOpenWalkedEntry(c.mode), c.may_open);
  }
}

// A reference is reopened through the reading thread's own descriptors in
// /proc; a forked child, whose copy of a parent's cached entry would name
// the parent's descriptors, must open its own file, not the parent's
// descriptor of the same number.
TEST_F(SafeOpenTest, AForkedChildReopensItsOwnDescriptors) {
  const std::string base = temp_.path();
  ASSERT_TRUE(WriteTestFile(base + "/parent", "parent's"));
  ASSERT_TRUE(WriteTestFile(base + "/decoy", "the parent's decoy"));
  ASSERT_TRUE(WriteTestFile(base + "/child", "child's"));
  std::string out;
  ASSERT_TRUE(ReadWholeFile(FsPath(base + "/parent"), &out));  // the cache is the parent's now
  const int decoy = open((base + "/decoy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(decoy, 0);
  const ChildResult result = RunInChild(ChildPrivileges::kKeep, 10, [&]() -> std::string {
    // The child's next descriptor takes the decoy's number, which the
    // parent still holds open.
    close(decoy);
    std::string read;
    if (!ReadWholeFile(FsPath(base + "/child"), &read)) return "the child could not read its file";
    return read == "child's" ? "" : "the child read \"" + read + "\"";
  });
  close(decoy);
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
}

// An inotify watch on an entry: tells whether anything opened it.
class OpenWitness {
 public:
  explicit OpenWitness(const char* path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path, IN_OPEN);
  }
  ~OpenWitness() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0 && watch_ >= 0; }
  bool SawOpen() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
};

// A pipe or a device where the walk saw a file is refused without being
// opened: nothing opens it, neither the entry itself nor a link to it.
// The witness is checked to see an ordinary open first.
TEST_F(SafeOpenTest, PipesAndDevicesAreRefusedUnopened) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  std::vector<std::string> entries = {"fifo"};
  if (mknod("null", S_IFCHR | 0600, makedev(1, 3)) == 0) {
    entries.push_back("null");
  } else {
    std::printf("no copy of a device: %s\n", strerror(errno));
  }
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    const std::string link = entry + "-link";
    ASSERT_EQ(symlink(entry.c_str(), link.c_str()), 0);
    OpenWitness witness(entry.c_str());
    ASSERT_TRUE(witness.ready()) << strerror(errno);
    for (const std::string& name : {entry, link}) {
      OpenFile file;
      EXPECT_FALSE(
          OpenForReading(AT_FDCWD, name.c_str(), PseudoFiles::kAllowed, kUnknownDevice, &file));
      EXPECT_EQ(errno, ENXIO);
      EXPECT_FALSE(file.is_open());
      std::string out;
      EXPECT_FALSE(ReadWholeFile(FsPath(name), &out));
    }
    EXPECT_FALSE(witness.SawOpen());
    const int fd = open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(witness.SawOpen());
  }
}

// Files of pseudo file systems are refused where asked, unopened, and read
// where not.
TEST_F(SafeOpenTest, PseudoFileSystemFilesAreRefusedWhereAsked) {
  ASSERT_EQ(symlink("/proc/self/status", "status"), 0);
  ASSERT_TRUE(WriteTestFile("plain", "x"));
  struct stat here;
  ASSERT_EQ(stat(".", &here), 0);
  const char* pseudo[] = {"status", "/proc/self/status", "/sys/kernel/uevent_seqnum"};
  for (const char* name : pseudo) {
    SCOPED_TRACE(name);
    OpenFile file;
    EXPECT_FALSE(OpenForReading(AT_FDCWD, name, PseudoFiles::kRefused, here.st_dev, &file));
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(OpenForReading(AT_FDCWD, name, PseudoFiles::kRefused, kUnknownDevice, &file));
    EXPECT_TRUE(OpenForReading(AT_FDCWD, name, PseudoFiles::kAllowed, kUnknownDevice, &file));
  }
  OpenFile file;
  EXPECT_TRUE(OpenForReading(AT_FDCWD, "plain", PseudoFiles::kRefused, kUnknownDevice, &file));
  EXPECT_TRUE(OpenForReading(AT_FDCWD, "plain", PseudoFiles::kRefused, here.st_dev, &file));
}

// The descriptors open in this process (the listing's own among them,
// the same in every count).
size_t OpenDescriptorCount() { return ListNames("/proc/self/fd").size(); }

// Which ways the calling thread's opens took since `before`.
OpenPathsForTesting PathsTakenSince(const OpenPathsForTesting& before) {
  const OpenPathsForTesting now = OpenPathsTakenForTesting();
  OpenPathsForTesting since;
  since.descriptor_dir_opens = now.descriptor_dir_opens - before.descriptor_dir_opens;
  since.reopened_by_reference = now.reopened_by_reference - before.reopened_by_reference;
  since.reopened_by_name = now.reopened_by_name - before.reopened_by_name;
  since.opened_at_once = now.opened_at_once - before.opened_at_once;
  return since;
}

// Opens `name` and reads it whole through the descriptor; "" when either
// fails.
std::string OpenAndRead(const std::string& name) {
  OpenFile file;
  if (!OpenForReading(AT_FDCWD, name.c_str(), PseudoFiles::kRefused, kUnknownDevice, &file)) {
    return "";
  }
  char buffer[64];
  const ssize_t count = pread(file.fd(), buffer, sizeof buffer, 0);
  return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
}

// Each thread that reads keeps its own descriptor of its /proc entries;
// a thread that ends must close it, or a process whose threads come and
// go (or share one descriptor table) runs out of descriptors.
TEST_F(SafeOpenTest, AThreadThatEndsClosesItsDescriptorDirectory) {
  ASSERT_TRUE(WriteTestFile("f", "contents"));
  // The calling thread's own is open from here on, in both counts.
  ASSERT_EQ(OpenAndRead("f"), "contents");
  const size_t before = OpenDescriptorCount();
  constexpr int kThreads = 4;
  std::vector<std::string> read(kThreads);
  std::vector<OpenPathsForTesting> paths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      read[static_cast<size_t>(i)] = OpenAndRead("f");
      paths[static_cast<size_t>(i)] = OpenPathsTakenForTesting();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[static_cast<size_t>(i)], "contents");
    // Positive control: each thread did open one of its own.
    EXPECT_EQ(paths[static_cast<size_t>(i)].descriptor_dir_opens, 1u);
    EXPECT_EQ(paths[static_cast<size_t>(i)].reopened_by_reference, 1u);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// The reopen goes through the thread's own /proc entries, also on a thread
// with a descriptor table of its own, where the process's entries
// (/proc/self) do not show its descriptors: the fallback by name, which
// gives up the protection against a swap, is not taken.
TEST_F(SafeOpenTest, AThreadWithItsOwnDescriptorTableReopensThroughProc) {
  ASSERT_TRUE(WriteTestFile("f", "contents"));
  const OpenPathsForTesting here_before = OpenPathsTakenForTesting();
  ASSERT_EQ(OpenAndRead("f"), "contents");
  const OpenPathsForTesting here = PathsTakenSince(here_before);
  EXPECT_EQ(here.reopened_by_reference, 1u);
  EXPECT_EQ(here.reopened_by_name, 0u);
  std::string read;
  std::string failure;
  OpenPathsForTesting there;
  std::thread thread([&] {
    if (unshare(CLONE_FILES) != 0) {
      failure = std::string("unshare: ") + strerror(errno);
      return;
    }
    // Descriptors of this table alone, so that the reference's number is
    // one that the process's table does not hold.
    std::vector<int> filler;
    for (int i = 0; i < 64; ++i) filler.push_back(dup(0));
    const OpenPathsForTesting before = OpenPathsTakenForTesting();
    read = OpenAndRead("f");
    there = PathsTakenSince(before);
    for (const int fd : filler) close(fd);
  });
  thread.join();
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_EQ(read, "contents");
  EXPECT_EQ(there.reopened_by_reference, 1u);
  EXPECT_EQ(there.reopened_by_name, 0u);
}

TEST(OnlyTrustedChangeEntriesTest, OwnerAndWriteBitsDecide) {
  const uid_t me = geteuid();
  const uid_t other = me == 0 ? 1234 : (me == 1234 ? 4321 : 1234);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool trusted;
  };
  const Case kCases[] = {
      {"mine, 0755", me, 0755, true},
      {"mine, 0700", me, 0700, true},
      {"mine, read-only", me, 0555, true},
      {"root's, 0755", 0, 0755, true},
      {"mine, group may write", me, 0775, false},
      {"mine, others may write", me, 0757, false},
      {"root's, sticky and open to all", 0, 01777, false},
      {"another user's, 0755", other, 0755, false},
      {"another user's, 0500", other, 0500, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct stat status = {};
    status.st_mode = S_IFDIR | c.mode;
    status.st_uid = c.owner;
    EXPECT_EQ(OnlyTrustedChangeEntries(status), c.trusted);
  }
}

// Where only the trusted could have swapped an entry, a file is opened at
// once, with the same answers as the other way for everything else: a link
// is followed the other way, a pipe is not waited on, a directory or a
// pseudo file system's file is refused, and what is opened reads as a
// file opened the other way does (not non-blocking).
TEST_F(SafeOpenTest, WhereOnlyTheTrustedChangeEntriesFilesAreOpenedAtOnce) {
  ASSERT_TRUE(WriteTestFile("f", "contents"));
  ASSERT_EQ(symlink("f", "link"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkdir("dir", 0700), 0);
  struct stat here;
  ASSERT_EQ(stat(".", &here), 0);
  struct Case {
    const char* name;
    int error;  // 0: opened
    uint64_t at_once;
    uint64_t by_reference;
  };
  constexpr Case kCases[] = {
      {"f", 0, 1, 0},        {"link", 0, 0, 1},     {"dangling", ENOENT, 0, 0},
      {"fifo", ENXIO, 0, 0}, {"dir", EISDIR, 0, 0}, {"/proc/self/status", ENODEV, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OpenPathsForTesting before = OpenPathsTakenForTesting();
    OpenFile file;
    const bool opened = OpenForReading(AT_FDCWD, c.name, PseudoFiles::kRefused, here.st_dev, &file,
                                       EntrySwaps::kOnlyByTrusted);
    const int error = opened ? 0 : errno;
    EXPECT_EQ(error, c.error) << strerror(error);
    EXPECT_EQ(file.is_open(), opened);
    const OpenPathsForTesting taken = PathsTakenSince(before);
    EXPECT_EQ(taken.opened_at_once, c.at_once);
    EXPECT_EQ(taken.reopened_by_reference, c.by_reference);
    if (!opened) continue;
    EXPECT_EQ(fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(S_ISREG(file.status().st_mode));
    char buffer[16];
    EXPECT_EQ(pread(file.fd(), buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "contents");
  }
  // Positive control: the other way takes the reference for the file.
  const OpenPathsForTesting before = OpenPathsTakenForTesting();
  EXPECT_EQ(OpenAndRead("f"), "contents");
  EXPECT_EQ(PathsTakenSince(before).opened_at_once, 0u);
  EXPECT_EQ(PathsTakenSince(before).reopened_by_reference, 1u);
}

// Points the descriptor directories elsewhere for one test.
class ScopedDescriptorDir {
 public:
  explicit ScopedDescriptorDir(const std::string& path) : path_(path) {
    UseDescriptorDirForTesting(path_.c_str());
  }
  ScopedDescriptorDir(const ScopedDescriptorDir&) = delete;
  ScopedDescriptorDir& operator=(const ScopedDescriptorDir&) = delete;
  ~ScopedDescriptorDir() { UseDescriptorDirForTesting(nullptr); }

 private:
  const std::string path_;
};

// Without /proc every open falls back to the name and still reads the
// file; the missing directory is looked for once in the whole process,
// not again for every file nor by every thread.
TEST_F(SafeOpenTest, WithoutProcTheFallbackIsTakenAndTheLookForProcIsNotRepeated) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(WriteTestFile(name, name));
  const ScopedDescriptorDir missing(temp_.path() + "/no-proc/fd");
  const OpenPathsForTesting before = OpenPathsTakenForTesting();
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(OpenAndRead(name), name);
  const OpenPathsForTesting here = PathsTakenSince(before);
  EXPECT_EQ(here.descriptor_dir_opens, 1u);
  EXPECT_EQ(here.reopened_by_name, 3u);
  EXPECT_EQ(here.reopened_by_reference, 0u);
  OpenPathsForTesting there;
  std::string read;
  std::thread thread([&] {
    read = OpenAndRead("a");
    there = OpenPathsTakenForTesting();
  });
  thread.join();
  EXPECT_EQ(read, "a");
  EXPECT_EQ(there.descriptor_dir_opens, 0u);
  EXPECT_EQ(there.reopened_by_name, 1u);
}

// Without /proc the reopen goes by the name again, and must find the file
// the reference showed: another file put there in between is refused
// (ESTALE), never read under the name.
TEST_F(SafeOpenTest, WithoutProcAFileSwappedBeforeTheReopenIsRefused) {
  ASSERT_TRUE(WriteTestFile("name", "the file"));
  ASSERT_TRUE(WriteTestFile("other", "another file"));
  const ScopedDescriptorDir missing(temp_.path() + "/no-proc/fd");
  struct Swap {
    static void Run() { rename("other", "name"); }
  };
  RunBeforeReopenForTesting(&Swap::Run);
  OpenFile file;
  const bool opened =
      OpenForReading(AT_FDCWD, "name", PseudoFiles::kAllowed, kUnknownDevice, &file);
  const int error = errno;
  RunBeforeReopenForTesting(nullptr);
  std::string contents;
  ASSERT_TRUE(ReadTestFile("name", &contents));
  ASSERT_EQ(contents, "another file") << "the swap did not happen";
  EXPECT_FALSE(opened);
  EXPECT_EQ(error, ESTALE);
  EXPECT_FALSE(file.is_open());
  // Nothing swapped: the same way reads the file.
  EXPECT_EQ(OpenAndRead("name"), "another file");
}

}  // namespace
}  // namespace files
