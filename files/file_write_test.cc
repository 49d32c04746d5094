// WriteWholeFile: the mode, owner and access ACL of the file replaced are
// kept, a new file gets the usual mode, devices, pipes and sockets are
// never replaced, a write whose rename is done counts as done, and no
// temporary file is left, whichever way the temporary file is made.
// WriteToDescriptor: how far a write to an open descriptor got.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "files/file_ops.h"
#include "files/file_write.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr unsigned kPromptSeconds = 10;

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

// An ACL in the kernel's extended-attribute form (version 2, then per entry
// a 16-bit tag, 16-bit permissions and a 32-bit id, little-endian):
// user::rw-, user:1:rw-, group::---, mask::rw-, other::---. The mode it
// shows is 0660, yet only the owner and user 1 may read.
std::string PrivateAcl() {
  constexpr uint32_t kNoId = 0xffffffff;
  struct Entry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
  };
  constexpr Entry kEntries[] = {
      {0x01, 6, kNoId}, {0x02, 6, 1}, {0x04, 0, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}};
  std::string blob;
  const auto put = [&blob](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const Entry& e : kEntries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return blob;
}

// The extended attribute `name` of `path`; false with errno when it has none
// or it cannot be read.
bool ReadAttribute(const std::string& path, const char* name, std::string* value) {
  char buffer[1024];
  const ssize_t size = lgetxattr(path.c_str(), name, buffer, sizeof(buffer));
  if (size < 0) return false;
  value->assign(buffer, static_cast<size_t>(size));
  return true;
}

// A temporary directory with the target "out.json" in it.
class WriteFixture : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  bool Write(const std::string& text) {
    return WriteWholeFile(FsPath(path_), text.data(), static_cast<int32_t>(text.size())) ==
           static_cast<int32_t>(text.size());
  }
  // Only the file itself is left in the directory.
  void ExpectNothingElse() {
    EXPECT_EQ(rmdir(dir_.path().c_str()), -1);  // not empty: holds the file
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(rmdir(dir_.path().c_str()), 0) << "something was left beside the file";
    ASSERT_EQ(mkdir(dir_.path().c_str(), 0700), 0);
  }

  ScopedTempDir dir_;
  std::string path_ = dir_.path() + "/out.json";
};

// The same, once through an unnamed and once through a named temporary.
class WriteWholeFileTest : public WriteFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    UseNamedTemporaryFilesForTesting(GetParam());
  }
  void TearDown() override { UseNamedTemporaryFilesForTesting(false); }
};

TEST_P(WriteWholeFileTest, ANewFileGetsTheUsualModeLessTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t before = umask(mask);
    const bool written = Write("new");
    umask(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(ModeOf(path_), 0666 & ~mask);
    ExpectNothingElse();
  }
}

TEST_P(WriteWholeFileTest, AReplacedFileKeepsItsMode) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Write("old"));
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    ASSERT_TRUE(Write("new contents"));
    EXPECT_EQ(ModeOf(path_), mode);
    std::string read_back;
    ASSERT_TRUE(ReadFileUpTo(FsPath(path_), &read_back, 100));
    EXPECT_EQ(read_back, "new contents");
    ExpectNothingElse();
  }
}

TEST_P(WriteWholeFileTest, AReplacedFileKeepsItsOwnerWhereAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  constexpr uid_t kOwner = 12345;
  constexpr gid_t kGroup = 23456;
  ASSERT_TRUE(Write("old"));
  ASSERT_EQ(chown(path_.c_str(), kOwner, kGroup), 0);
  ASSERT_TRUE(Write("new"));
  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOwner);
  EXPECT_EQ(status.st_gid, kGroup);
  ExpectNothingElse();
}

// A device node, a pipe or a socket at the target's name, or a link that
// leads to one (as /dev/stdout leads to a pipe), is a name of that device
// or pipe: the write is refused (ENXIO) before anything is made, and the
// entry keeps its inode. A device node can only be made by root; /dev/null
// is reached through a link by anyone.
TEST_P(WriteWholeFileTest, DevicesPipesAndSocketsAreNeverReplaced) {
  const std::string at = dir_.path() + "/";
  ASSERT_EQ(mkfifo((at + "fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = at + "socket";
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  close(sock);  // the socket's entry stays
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  const bool has_device = mknod((at + "null").c_str(), S_IFCHR | 0666, null_device.st_rdev) == 0;
  ASSERT_EQ(symlink("fifo", (at + "to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("socket", (at + "to-socket").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (at + "to-dev-null").c_str()), 0);
  std::vector<std::string> names = {"fifo", "socket", "to-fifo", "to-socket", "to-dev-null"};
  if (has_device) names.push_back("null");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat before;
    ASSERT_EQ(lstat((at + name).c_str(), &before), 0);
    errno = 0;
    EXPECT_EQ(WriteWholeFile(FsPath(at + name), "abc", 3), -1);
    EXPECT_EQ(errno, ENXIO) << strerror(errno);
    struct stat after;
    ASSERT_EQ(lstat((at + name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListNames(dir_.path()), expected) << "a temporary file was left";
  if (!has_device) GTEST_SKIP() << "only root can make a device node; the rest was checked";
}

// Whether /dev is a file system of its own (devtmpfs, or a container's
// tmpfs), as the write can tell it apart from the root's.
bool DevIsMounted() {
  struct stat dev;
  struct stat root;
  return stat("/dev", &dev) == 0 && stat("/", &root) == 0 && dev.st_dev != root.st_dev;
}

// Links in this directory that lead through /proc or /dev: to a
// descriptor of a regular file (as /dev/stdout is when standard output is
// one), through another link, to /proc's directory of descriptors, and to
// a name in /dev that does not exist. Each is a name the system serves,
// never replaced, and none of them is followed to write there either.
class SystemLinkFixture : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    at_ = dir_.path() + "/";
    ASSERT_TRUE(WriteTestFile(at_ + "stored", "stored"));
    stored_fd_ = open((at_ + "stored").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stored_fd_, 0);
    fd_text_ = std::to_string(stored_fd_);
    ASSERT_EQ(symlink(("/proc/self/fd/" + fd_text_).c_str(), (at_ + "to-fd").c_str()), 0);
    ASSERT_EQ(symlink("to-fd", (at_ + "hop").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd", (at_ + "fd-dir").c_str()), 0);
    ASSERT_EQ(symlink("/dev/payload-test-no-such-name", (at_ + "to-dev").c_str()), 0);
    ASSERT_EQ(mkdir((at_ + "sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("sub/x.json", (at_ + "to-sub").c_str()), 0);
    ASSERT_EQ(mkfifo((at_ + "fifo").c_str(), 0600), 0);
    names_ = ListNames(dir_.path());
  }
  void TearDown() override {
    if (stored_fd_ >= 0) close(stored_fd_);
  }
  // Every link is still the link it was, the file it led to unchanged,
  // nothing added beside them, and nothing in /dev.
  void ExpectUnchanged() {
    EXPECT_EQ(ListNames(dir_.path()), names_);
    EXPECT_EQ(ReadTestFile(at_ + "stored"), "stored");
    const std::pair<const char*, std::string> links[] = {
        {"to-fd", "/proc/self/fd/" + fd_text_},
        {"hop", "to-fd"},
        {"fd-dir", "/proc/self/fd"},
        {"to-dev", "/dev/payload-test-no-such-name"}};
    for (const auto& [name, text] : links) {
      char buffer[PATH_MAX];
      const ssize_t length = readlink((at_ + name).c_str(), buffer, sizeof(buffer));
      ASSERT_GT(length, 0) << name << " is no longer a link";
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), text);
    }
    struct stat status;
    EXPECT_NE(lstat("/dev/payload-test-no-such-name", &status), 0) << "a file was made in /dev";
  }

  std::string at_;
  int stored_fd_ = -1;
  std::string fd_text_;
  std::vector<std::string> names_;
};

class SystemLinkWriteTest : public SystemLinkFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SystemLinkFixture::SetUp();
    UseNamedTemporaryFilesForTesting(GetParam());
  }
  void TearDown() override {
    UseNamedTemporaryFilesForTesting(false);
    SystemLinkFixture::TearDown();
  }
};

TEST_P(SystemLinkWriteTest, LinksIntoKernelOrDeviceFileSystemsAreNeverReplaced) {
  std::vector<std::string> targets = {"to-fd", "hop", "fd-dir/" + fd_text_};
  if (DevIsMounted()) targets.push_back("to-dev");
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    errno = 0;
    EXPECT_EQ(WriteWholeFile(FsPath(at_ + target), "abc", 3), -1);
    EXPECT_EQ(errno, ENXIO) << strerror(errno);
    ExpectUnchanged();
  }
  // A link that leads to a stored place is replaced, as ever.
  EXPECT_EQ(WriteWholeFile(FsPath(at_ + "to-sub"), "abc", 3), 3);
  struct stat status;
  ASSERT_EQ(lstat((at_ + "to-sub").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  if (!DevIsMounted()) GTEST_SKIP() << "/dev is no file system of its own; the rest was checked";
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, SystemLinkWriteTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Named" : "Unnamed";
                         });

// The verdict before the bytes exist: what the write would refuse, told
// by looking only, with nothing made or changed anywhere.
TEST_F(SystemLinkFixture, MayWriteWholeFileTellsWhatTheWriteWouldRefuse) {
  struct Case {
    std::string path;
    WriteRefusal refusal;
    int error;
  };
  std::vector<Case> cases = {
      {at_ + "new.json", WriteRefusal::kNone, 0},
      {at_ + "stored", WriteRefusal::kNone, 0},
      {at_ + "to-sub", WriteRefusal::kNone, 0},
      {at_ + "to-fd", WriteRefusal::kSystemFileSystem, ENXIO},
      {at_ + "hop", WriteRefusal::kSystemFileSystem, ENXIO},
      {at_ + "fd-dir/" + fd_text_, WriteRefusal::kSystemFileSystem, ENXIO},
      {"/proc/payload.json", WriteRefusal::kSystemFileSystem, ENXIO},
      {"/proc/self/fd/" + fd_text_, WriteRefusal::kSystemFileSystem, ENXIO},
      {"/sys/payload.json", WriteRefusal::kSystemFileSystem, ENXIO},
      {at_ + "fifo", WriteRefusal::kStream, ENXIO},
      {at_ + "sub", WriteRefusal::kDirectory, EISDIR},
      {at_ + "new.json/", WriteRefusal::kDirectory, EISDIR},
      {at_ + "missing/x.json", WriteRefusal::kDirectoryUnusable, ENOENT},
      {at_ + "stored/x.json", WriteRefusal::kDirectoryUnusable, ENOTDIR},
  };
  if (DevIsMounted()) {
    cases.push_back({at_ + "to-dev", WriteRefusal::kSystemFileSystem, ENXIO});
    cases.push_back({"/dev/payload-test-no-such-name", WriteRefusal::kSystemFileSystem, ENXIO});
    cases.push_back({"/dev/null", WriteRefusal::kSystemFileSystem, ENXIO});
    cases.push_back({"/dev/stdout", WriteRefusal::kSystemFileSystem, ENXIO});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WriteRefusal refusal = WriteRefusal::kFileUnusable;
    errno = 0;
    EXPECT_EQ(MayWriteWholeFile(FsPath(c.path), &refusal), c.refusal == WriteRefusal::kNone);
    EXPECT_EQ(static_cast<int>(refusal), static_cast<int>(c.refusal));
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    ExpectUnchanged();
  }
}

// A draft is never made in a kernel or device file system: the write there
// is refused, and an unnamed file in /dev would be made for nothing.
TEST(FileDraftTest, NoDraftInAKernelOrDeviceFileSystem) {
  std::vector<std::string> targets = {"/proc/payload-test.json", "/sys/payload-test.json"};
  if (DevIsMounted()) targets.push_back("/dev/payload-test.json");
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    FileDraft draft;
    EXPECT_FALSE(draft.Open(FsPath(target)));
    EXPECT_FALSE(draft.is_open());
  }
  if (!DevIsMounted()) GTEST_SKIP() << "/dev is no file system of its own; the rest was checked";
}

// A directory that may be written and searched but not read cannot be
// opened to be flushed; the write is still done once the rename is, and
// says so. Root may open any directory, so the writes run as nobody.
TEST_P(WriteWholeFileTest, AWriteIntoADirectoryThatCannotBeReadIsDone) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string sub = dir_.path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0333), 0);
  const std::string target = sub + "/out.json";
  const ChildResult result = RunInChild(ChildPrivileges::kDropToNobody, kPromptSeconds, [&] {
    for (const std::string text : {"first", "second one"}) {  // made, then replaced
      const int32_t size = static_cast<int32_t>(text.size());
      const int32_t written = WriteWholeFile(FsPath(target), text.data(), size);
      if (written != size) {
        return "\"" + text + "\": result " + std::to_string(written) + ", " + strerror(errno);
      }
    }
    return std::string();
  });
  ASSERT_EQ(chmod(sub.c_str(), 0700), 0);
  if (result.outcome == ChildOutcome::kSkipped) GTEST_SKIP() << result.message;
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
  EXPECT_EQ(ReadTestFile(target), "second one");
  EXPECT_EQ(ListNames(sub), std::vector<std::string>{"out.json"});
}

// An ACL that keeps the file private beyond what its mode shows is carried
// over byte for byte; a file without one gets none, even where the
// directory's default ACL would hand one down to a new file.
TEST_P(WriteWholeFileTest, AReplacedFileKeepsItsAccessAclOrLackOfOne) {
  const std::string acl = PrivateAcl();
  ASSERT_TRUE(Write("old"));
  if (lsetxattr(path_.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the file system keeps no ACL here: " << strerror(errno);
  }
  std::string before;
  ASSERT_TRUE(ReadAttribute(path_, kAccessAcl, &before)) << strerror(errno);
  ASSERT_EQ(ModeOf(path_), 0660u);
  ASSERT_TRUE(Write("new"));
  std::string after;
  EXPECT_TRUE(ReadAttribute(path_, kAccessAcl, &after)) << strerror(errno);
  EXPECT_EQ(after, before);
  EXPECT_EQ(ModeOf(path_), 0660u);
  ExpectNothingElse();

  ASSERT_EQ(lsetxattr(dir_.path().c_str(), kDefaultAcl, acl.data(), acl.size(), 0), 0)
      << strerror(errno);
  const std::string fresh = dir_.path() + "/fresh";
  ASSERT_TRUE(WriteTestFile(fresh, "inherits"));
  ASSERT_TRUE(ReadAttribute(fresh, kAccessAcl, &after)) << "no default ACL handed down";
  ASSERT_EQ(unlink(fresh.c_str()), 0);
  ASSERT_TRUE(Write("old"));
  ASSERT_EQ(lremovexattr(path_.c_str(), kAccessAcl), 0) << strerror(errno);
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_TRUE(Write("new"));
  errno = 0;
  EXPECT_FALSE(ReadAttribute(path_, kAccessAcl, &after)) << "an ACL was handed down";
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(ModeOf(path_), 0600u);
  ASSERT_EQ(lremovexattr(dir_.path().c_str(), kDefaultAcl), 0);
  ExpectNothingElse();
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, WriteWholeFileTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedTemporary" : "UnnamedTemporary";
                         });

// Where the complete unnamed file cannot be linked (no /proc, and a kernel
// that lets only a privileged process link a descriptor), the write starts
// again through a named temporary file: it is done, with the protection of
// the file it replaces, and leaves nothing else.
class UnlinkableUnnamedFileTest : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    FailLinkingUnnamedFilesForTesting(true);
  }
  void TearDown() override { FailLinkingUnnamedFilesForTesting(false); }
};

TEST_F(UnlinkableUnnamedFileTest, TheWriteFallsBackToANamedTemporary) {
  ASSERT_TRUE(Write("made"));
  EXPECT_EQ(ReadTestFile(path_), "made");
  ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
  ASSERT_TRUE(Write("replaced"));
  EXPECT_EQ(ReadTestFile(path_), "replaced");
  EXPECT_EQ(ModeOf(path_), 0604u);
  ExpectNothingElse();
}

// A draft written ahead is completed by the write: the file is the whole
// text with the protection of the file it replaces, nothing of it shows
// under any name before, and nothing is left beside it. A draft that
// cannot be used (no unnamed files, a directory swapped meanwhile, a
// draft longer than the text, a link refused) is left aside and the text
// written whole, with the same file at the end.
TEST_F(WriteFixture, ADraftIsCompletedOrLeftAsideWithTheSameFileAtTheEnd) {
  const std::string text = "the beginning, then the rest";
  const std::string first = text.substr(0, 14);
  struct Case {
    const char* name;
    bool named_temporaries;
    bool swap_directory;
    bool draft_too_long;
    bool link_fails;
    bool completed;
  };
  constexpr Case kCases[] = {
      {"completed", false, false, false, false, true},
      {"no unnamed files", true, false, false, false, false},
      {"directory swapped", false, true, false, false, false},
      {"draft longer than the text", false, false, true, false, false},
      {"link refused", false, false, false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Write("old"));
    ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
    UseNamedTemporaryFilesForTesting(c.named_temporaries);
    FileDraft draft;
    EXPECT_EQ(draft.Open(FsPath(path_)), !c.named_temporaries);
    draft.Append(first.data(), first.size());
    if (c.draft_too_long) draft.Append(text.data(), text.size());
    EXPECT_EQ(draft.bytes(),
              draft.is_open() ? first.size() + (c.draft_too_long ? text.size() : 0) : 0u);
    // Nothing under a name yet: the old file alone.
    EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"out.json"});
    EXPECT_EQ(ReadTestFile(path_), "old");
    const std::string moved = dir_.path() + ".moved";
    if (c.swap_directory) {
      ASSERT_EQ(rename(dir_.path().c_str(), moved.c_str()), 0);
      ASSERT_EQ(mkdir(dir_.path().c_str(), 0700), 0);
      ASSERT_TRUE(WriteTestFile(path_, "old"));
      ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
    }
    FailLinkingUnnamedFilesForTesting(c.link_fails);
    EXPECT_EQ(WriteWholeFile(FsPath(path_), text.data(), static_cast<int32_t>(text.size()), &draft),
              static_cast<int32_t>(text.size()));
    FailLinkingUnnamedFilesForTesting(false);
    UseNamedTemporaryFilesForTesting(false);
    EXPECT_EQ(draft.completed(), c.completed);
    EXPECT_EQ(ReadTestFile(path_), text);
    EXPECT_EQ(ModeOf(path_), 0604u);
    if (c.swap_directory) {
      // The old directory got nothing either.
      EXPECT_EQ(ListNames(moved), std::vector<std::string>{"out.json"});
      EXPECT_EQ(ReadTestFile(moved + "/out.json"), "old");
      ASSERT_EQ(unlink((moved + "/out.json").c_str()), 0);
      ASSERT_EQ(rmdir(moved.c_str()), 0);
    }
    ExpectNothingElse();
  }
}

// A draft whose write fails (here, past a file-size limit) is dropped; the
// write at the end then fails as it would have without it, and the old
// file stays as it was.
TEST_F(WriteFixture, ADraftThatFailsIsDroppedAndTheWriteFailsAsWithoutIt) {
  ASSERT_TRUE(Write("old"));
  const std::string text(64 * 1024, 'x');
  const ChildResult result =
      RunInChild(ChildPrivileges::kKeep, kPromptSeconds, [&]() -> std::string {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
        FileDraft draft;
        if (!draft.Open(FsPath(path_))) return "no draft";
        draft.Append(text.data(), text.size());
        if (draft.is_open()) return "the draft took more than the limit";
        if (WriteWholeFile(FsPath(path_), text.data(), static_cast<int32_t>(text.size()), &draft) !=
            -1) {
          return "the write went through";
        }
        if (errno != EFBIG) return std::string("errno ") + strerror(errno);
        return draft.completed() ? "the draft was taken for complete" : "";
      });
  EXPECT_EQ(result.outcome, ChildOutcome::kPassed) << result.message;
  EXPECT_EQ(ReadTestFile(path_), "old");
  ExpectNothingElse();
}

// WriteToDescriptor tells how far a write got: all of it, or the bytes
// that went through before the failure, with its errno, so that a reader
// that took part of a manifest is not told it had all of it.
TEST(WriteToDescriptorTest, ReturnsTheBytesWrittenUpToTheFailure) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  const std::string text(100000, 'm');

  int room[2];
  ASSERT_EQ(pipe2(room, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(room[1], F_SETPIPE_SZ, 1 << 20), 1 << 17);
  EXPECT_EQ(WriteToDescriptor(room[1], text.data(), static_cast<int32_t>(text.size())),
            static_cast<int32_t>(text.size()));
  close(room[0]);
  close(room[1]);

  // A pipe with room for only part of the text, that does not wait: the
  // part that fitted, then EAGAIN.
  int small[2];
  ASSERT_EQ(pipe2(small, O_CLOEXEC | O_NONBLOCK), 0);
  const int capacity = fcntl(small[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  ASSERT_LT(capacity, static_cast<int>(text.size()));
  errno = 0;
  EXPECT_EQ(WriteToDescriptor(small[1], text.data(), static_cast<int32_t>(text.size())), capacity);
  EXPECT_EQ(errno, EAGAIN);
  // Its reader gone: nothing more, EPIPE.
  close(small[0]);
  errno = 0;
  EXPECT_EQ(WriteToDescriptor(small[1], text.data(), 10), 0);
  EXPECT_EQ(errno, EPIPE);
  close(small[1]);

  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    errno = 0;
    EXPECT_EQ(WriteToDescriptor(full, text.data(), 10), 0);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
  }
  EXPECT_EQ(WriteToDescriptor(STDOUT_FILENO, text.data(), 0), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &before, nullptr), 0);
}

}  // namespace
}  // namespace files
