// End-to-end runs of the built tool in temporary trees: the manifest it
// writes, the lines it logs and its exit status.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "tests/run_harness.h"

namespace {

using run_harness::ExpectedFile;
using run_harness::ExpectedManifest;
using run_harness::LogEntry;
using run_harness::RunOptions;
using run_harness::RunResult;

constexpr char kEmptyManifest[] =
    "{\"block_size\":4096,\"files\":[],\"format\":\"treehash\",\"hash_block_size\":4096}";
constexpr char kReadError[] = "Could not read ";
constexpr char kChangedWarning[] = "File changed while it was read; recorded as read: ";
constexpr char kPathWarning[] =
    "Path recorded with U+FFFD in place of bytes that are not UTF-8 text or are "
    "noncharacters: ";

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

class RunTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tree_.path().empty()) << "no temporary directory"; }

  RunResult Run(const RunOptions& options = RunOptions()) { return RunIn(tree_.path(), options); }
  RunResult RunIn(const std::string& directory, const RunOptions& options = RunOptions()) {
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, directory, options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the run did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return result;
  }

  std::string Manifest() {
    std::string text;
    EXPECT_TRUE(tree_.ReadFile("payload.json", &text));
    return text;
  }

  // The log lines of a run; every line must carry the log prefix.
  static std::vector<LogEntry> Log(const RunResult& result) {
    std::vector<LogEntry> entries = run_harness::ParseLogLines(result.standard_error);
    for (const auto& entry : entries) {
      EXPECT_NE(entry.severity, "unparsed") << "a broken log line: " << entry.message;
    }
    return entries;
  }
  static std::vector<std::string> Messages(const RunResult& result, const char* severity) {
    std::vector<std::string> messages;
    for (const auto& entry : Log(result)) {
      if (entry.severity == severity) messages.push_back(entry.message);
    }
    return messages;
  }

  // The full path the tool walks for a name in the tree: "<cwd>/./name".
  std::string Walked(std::string_view relative) const {
    return tree_.Abs("./") + std::string(relative);
  }

  run_harness::TempTree tree_;
};

TEST_F(RunTest, EmptyDirectory) {
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(Manifest(), kEmptyManifest);
}

TEST_F(RunTest, OneFileGivesTheDocumentedManifest) {
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  // The text the manual and the README show, byte for byte.
  const std::string documented =
      "{\"block_size\":4096,\"files\":[{\"path\":\"a.txt\",\"root_hash\":"
      "\"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0\"}],\"format\":\"treehash\","
      "\"hash_block_size\":4096}";
  EXPECT_EQ(Manifest(), documented);
  // The same bytes as computed here from the tree hash's definition, and
  // the file on disk is exactly as long as documented: nothing after them.
  EXPECT_EQ(Manifest(), ExpectedManifest({{"a.txt", "abc"}}));
  struct stat status;
  ASSERT_EQ(stat(tree_.Abs("payload.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 147);
}

TEST_F(RunTest, SecondRunListsTheFirstManifest) {
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  EXPECT_EQ(Run().exit_status, 1);
  const std::string first = Manifest();
  EXPECT_EQ(Run().exit_status, 1);
  EXPECT_EQ(Manifest(), ExpectedManifest({{"a.txt", "abc"}, {"payload.json", first}}));
}

TEST_F(RunTest, RecordsInByteOrderOfRelativePaths) {
  // Created in an order unlike the expected one; equal contents on purpose.
  const char* created[] = {"sub/dir/b.bin", "\xc3\xa9", "ab", "c d", "a0", "a/b", "a.txt", "B"};
  for (const char* name : created)
    ASSERT_TRUE(tree_.WriteFile(name, name[0] == 'a' ? "same" : name));
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(Manifest(), ExpectedManifest({{"B", "B"},
                                          {"a.txt", "same"},
                                          {"a/b", "same"},
                                          {"a0", "same"},
                                          {"ab", "same"},
                                          {"c d", "c d"},
                                          {"sub/dir/b.bin", "sub/dir/b.bin"},
                                          {"\xc3\xa9", "\xc3\xa9"}}));
}

TEST_F(RunTest, SizesAcrossBlockAndReadBoundaries) {
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 128 * 4096, 128 * 4096 + 1,
                          129 * 4096 + 17,
                          // Around where reading from a mapping of 4 MiB windows begins.
                          (1 << 20) - 1, 1 << 20, (4 << 20) + 1, (8 << 20) + 4097};
  std::vector<ExpectedFile> expected;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string name = "f";  // names sort as created
    name += std::to_string(10 + i);
    std::string contents = RandomBytes(sizes[i], static_cast<uint32_t>(i));
    ASSERT_TRUE(tree_.WriteFile(name, contents));
    expected.push_back({name, contents});
  }
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(Manifest(), ExpectedManifest(expected));
}

struct NameCase {
  std::string name;       // as on disk
  std::string json_path;  // as the manifest must show it
  // The path as the warning about it shows it; empty: no warning.
  std::string warned;
};

// Every name is recorded: escaped as JSON text needs it, and with U+FFFD in
// place of bytes that are not UTF-8 text (or are noncharacters), which is
// then warned about. The warnings come in the records' order.
TEST_F(RunTest, NamesAreRecordedEscapedOrReplacedAndWarnedAbout) {
  std::vector<NameCase> cases = {
      {"a<b", "a\\u003Cb", ""},
      {"quo\"te", "quo\\\"te", ""},
      {"back\\slash", "back\\\\slash", ""},
      {"tab\there", "tab\\there", ""},
      {"line\nfeed", "line\\nfeed", ""},
      {"sep\xe2\x80\xa8", "sep\\u2028", ""},
      {"ctl\x01", "ctl\\u0001", ""},
      {"del\x7f", "del\x7f", ""},
      {"d<ir/f", "d\\u003Cir/f", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9", ""},
      {"bad\xff", "bad\xef\xbf\xbd", "bad\\xff"},
      {"non\xef\xbf\xbe", "non\xef\xbf\xbd", "non\\xef\\xbf\\xbe"},  // U+FFFE
      {"sub\xc3/ok", "sub\xef\xbf\xbd/ok", "sub\\xc3/ok"},           // a truncated sequence
  };
  for (const auto& c : cases) ASSERT_TRUE(tree_.WriteFile(c.name, c.name));
  std::sort(cases.begin(), cases.end(),
            [](const NameCase& a, const NameCase& b) { return a.name < b.name; });
  std::vector<ExpectedFile> expected;
  std::vector<std::string> warnings;
  for (const auto& c : cases) {
    expected.push_back({c.json_path, c.name});
    if (!c.warned.empty()) warnings.push_back(kPathWarning + Walked(c.warned));
  }
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Messages(result, "WARNING"), warnings);
  EXPECT_EQ(Messages(result, "ERROR"), std::vector<std::string>{});
  EXPECT_EQ(Log(result).size(), warnings.size()) << result.standard_error;
  EXPECT_EQ(Manifest(), ExpectedManifest(expected));
}

struct UnreadableCase {
  std::string name;
  enum Kind { kDotsFile, kDanglingLink, kFifo } kind;
  // The path as the ERROR line shows it after kReadError.
  std::string shown;
};

// Each entry that cannot be read gives one ERROR line, in the order of the
// walk, and no record; the path in it is shown as a report shows a name:
// printable UTF-8 as it is, and controls, bidirectional marks and bytes
// that are not UTF-8 as escapes, so that a name can neither forge a line
// nor hide which file failed.
TEST_F(RunTest, UnreadableEntriesAreLoggedAsShownAndLeftOut) {
  std::vector<UnreadableCase> cases = {
      {"...", UnreadableCase::kDotsFile, "..."},  // a parent reference
      {"gone", UnreadableCase::kDanglingLink, "gone"},
      {"pipe", UnreadableCase::kFifo, "pipe"},  // must not wait for a writer
      {"evil\n[0101/000000.000000:ERROR:x.cc(1)] forged", UnreadableCase::kDanglingLink,
       "evil\\x0a[0101/000000.000000:ERROR:x.cc(1)] forged"},
      {"esc\x1b[2J\x7f", UnreadableCase::kDanglingLink, "esc\\x1b[2J\\x7f"},
      {"caf\xc3\xa9-gone", UnreadableCase::kDanglingLink, "caf\xc3\xa9-gone"},
      {"bad\xff-gone", UnreadableCase::kDanglingLink, "bad\\xff-gone"},
      {"rlo\xe2\x80\xaetxt.exe", UnreadableCase::kDanglingLink, "rlo\\xe2\\x80\\xaetxt.exe"},
  };
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    switch (c.kind) {
      case UnreadableCase::kDotsFile:
        ASSERT_TRUE(tree_.WriteFile(c.name, "dots"));
        break;
      case UnreadableCase::kDanglingLink:
        ASSERT_TRUE(tree_.MakeLink(c.name, "none"));
        break;
      case UnreadableCase::kFifo:
        ASSERT_TRUE(tree_.MakeFifo(c.name));
        break;
    }
  }
  std::sort(cases.begin(), cases.end(),
            [](const UnreadableCase& a, const UnreadableCase& b) { return a.name < b.name; });
  std::vector<std::string> errors;
  for (const auto& c : cases) errors.push_back(kReadError + Walked(c.shown));
  RunOptions options;
  options.timeout_seconds = 20;
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Messages(result, "ERROR"), errors);
  EXPECT_EQ(Log(result).size(), errors.size()) << result.standard_error;
  EXPECT_EQ(Manifest(), ExpectedManifest({{"a.txt", "abc"}}));
}

// Under a root whose own path is not ASCII, every line names its file: the
// root's part of the path is shown as any other.
TEST_F(RunTest, UnreadableEntriesUnderANonAsciiRootAreNamed) {
  const std::string root = "jos\xc3\xa9";
  ASSERT_TRUE(tree_.MakeDir(root));
  ASSERT_TRUE(tree_.WriteFile(root + "/a.txt", "abc"));
  ASSERT_TRUE(tree_.MakeLink(root + "/gone", "none"));
  ASSERT_TRUE(tree_.MakeFifo(root + "/pipe"));
  const RunResult result = RunIn(tree_.Abs(root));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Messages(result, "ERROR"),
            (std::vector<std::string>{kReadError + tree_.Abs(root + "/./gone"),
                                      kReadError + tree_.Abs(root + "/./pipe")}));
}

// Opening a device node can act on the device, so entries the walk saw as
// pipes, sockets or devices are refused without an open. A pipe would open
// at once (without blocking) and a socket would fail to, so inotify is the
// witness; the regular file beside them shows that it watches, and opens
// made here show that it sees pipes and devices opened.
TEST_F(RunTest, SpecialEntriesAreLoggedWithoutBeingOpened) {
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  ASSERT_TRUE(tree_.MakeFifo("pipe"));
  const bool has_device = mknod(tree_.Abs("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree_.Abs("socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  RunResult result;
  std::set<std::string> opened;
  ASSERT_TRUE(run_harness::NamesOpenedDuring(tree_.path(), &opened, [&] { result = Run(); }));
  close(listener);
  EXPECT_EQ(result.exit_status, 1);
  std::vector<std::string> errors;
  if (has_device) errors.push_back(kReadError + Walked("null"));
  errors.push_back(kReadError + Walked("pipe"));
  errors.push_back(kReadError + Walked("socket"));
  EXPECT_EQ(Messages(result, "ERROR"), errors);
  EXPECT_EQ(Manifest(), ExpectedManifest({{"a.txt", "abc"}}));
  EXPECT_EQ(opened.count("a.txt"), 1u);
  EXPECT_EQ(opened.count("pipe"), 0u);
  EXPECT_EQ(opened.count("null"), 0u);
  // The witness does see an open of a pipe and of a device when one
  // happens, so the "not opened" above means something.
  EXPECT_TRUE(run_harness::SeesOpenOf(tree_.path(), tree_.Abs("pipe"), "pipe"));
  if (has_device) {
    EXPECT_TRUE(run_harness::SeesOpenOf(tree_.path(), tree_.Abs("null"), "null"));
  }
  if (!has_device) GTEST_SKIP() << "no device node could be made; pipe and socket checked";
}

TEST_F(RunTest, ParentReferenceAnywhereInTheFullPathRefusesTheFile) {
  // The rule looks at the whole path the walk yields, the working
  // directory's part included.
  ASSERT_TRUE(tree_.WriteFile(".../a.txt", "abc"));
  RunResult result = RunIn(tree_.Abs("..."));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Messages(result, "ERROR"),
            std::vector<std::string>{kReadError + tree_.Abs("..././a.txt")});
  std::string manifest;
  ASSERT_TRUE(tree_.ReadFile(".../payload.json", &manifest));
  EXPECT_EQ(manifest, kEmptyManifest);
}

TEST_F(RunTest, LinksAreFollowedButCyclesAreNot) {
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  ASSERT_TRUE(tree_.WriteFile("sub/b.txt", "b"));
  ASSERT_TRUE(tree_.MakeLink("sub/up", ".."));
  ASSERT_TRUE(tree_.MakeLink("sub/self", "."));
  ASSERT_TRUE(tree_.MakeLink("alias", "sub"));
  ASSERT_TRUE(tree_.MakeLink("link.txt", "a.txt"));
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(Manifest(),
            ExpectedManifest(
                {{"a.txt", "abc"}, {"alias/b.txt", "b"}, {"link.txt", "abc"}, {"sub/b.txt", "b"}}));
}

TEST_F(RunTest, UnreadableFileAndDirectoryAsAnUnprivilegedUser) {
  uid_t uid;
  gid_t gid;
  if (!files::LookUpNobody(&uid, &gid)) GTEST_SKIP() << "no user nobody to run as";
  ASSERT_TRUE(tree_.WriteFile("open.txt", "abc"));
  ASSERT_TRUE(tree_.WriteFile("secret.txt", "hidden"));
  ASSERT_TRUE(tree_.WriteFile("locked/inner.txt", "hidden"));
  ASSERT_TRUE(tree_.HandToNobody({".", "open.txt", "secret.txt", "locked", "locked/inner.txt"},
                                 {"secret.txt", "locked"}));
  if (!run_harness::NobodyCanRunIn(PAYLOAD_BINARY, tree_.path())) {
    GTEST_SKIP() << "user nobody cannot run " << PAYLOAD_BINARY << " in " << tree_.path();
  }
  RunOptions options;
  options.as_nobody = true;
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_status, 1);
  std::vector<std::string> errors = Messages(result, "ERROR");
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{kReadError + Walked("locked"),
                                              kReadError + Walked("secret.txt")}));
  EXPECT_EQ(Manifest(), ExpectedManifest({{"open.txt", "abc"}}));
}

// A manifest that cannot be written in full gives status 0 and one ERROR
// line, and leaves what was in its place, and no temporary file, behind.
TEST_F(RunTest, ManifestThatCannotBeWrittenLeavesWhatWasThere) {
  const std::string previous = "previous manifest";
  const struct {
    const char* name;
    bool directory;    // payload.json is a directory; else a file holding `previous`
    bool short_write;  // a file size limit cuts the write short
  } cases[] = {
      {"a directory in the manifest's place", true, false},
      {"a write cut short", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_harness::TempTree tree;
    ASSERT_TRUE(tree.WriteFile("a.txt", "abc") && tree.WriteFile("b.txt", "def"));
    std::vector<ExpectedFile> files = {{"a.txt", "abc"}, {"b.txt", "def"}};
    if (c.directory) {
      ASSERT_TRUE(tree.MakeDir("payload.json"));
    } else {
      ASSERT_TRUE(tree.WriteFile("payload.json", previous));
      files.push_back({"payload.json", previous});
    }
    const size_t length = ExpectedManifest(files).size();
    RunOptions options;
    if (c.short_write) options.file_size_limit = length / 2;
    RunResult result = RunIn(tree.path(), options);
    EXPECT_EQ(result.exit_status, 0);
    // A directory in the way is seen before the walk; a write cut short
    // only at the end.
    EXPECT_EQ(Messages(result, "ERROR"),
              std::vector<std::string>{
                  c.directory ? std::string("Error writing payload.json ; a directory stands there")
                              : "Error writing payload.json ; write result:-1 expected:" +
                                    std::to_string(length)});
    EXPECT_EQ(Log(result).size(), 1u) << result.standard_error;
    struct stat status;
    ASSERT_EQ(lstat(tree.Abs("payload.json").c_str(), &status), 0);
    EXPECT_EQ(S_ISDIR(status.st_mode), c.directory);
    if (!c.directory) {
      std::string text;
      ASSERT_TRUE(tree.ReadFile("payload.json", &text));
      EXPECT_EQ(text, previous);
    }
    EXPECT_EQ(tree.ListNames(), (std::vector<std::string>{"a.txt", "b.txt", "payload.json"}));
  }
}

TEST_F(RunTest, LinkNamedLikeTheManifestIsReplacedNotFollowed) {
  run_harness::TempTree outside;
  ASSERT_TRUE(outside.WriteFile("target", "outside data"));
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  ASSERT_TRUE(tree_.MakeLink("payload.json", outside.Abs("target")));
  RunResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  struct stat status;
  ASSERT_EQ(lstat(tree_.Abs("payload.json").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The link was walked like any file, so its target's content is listed.
  EXPECT_EQ(Manifest(), ExpectedManifest({{"a.txt", "abc"}, {"payload.json", "outside data"}}));
  std::string target;
  ASSERT_TRUE(outside.ReadFile("target", &target));
  EXPECT_EQ(target, "outside data");
}

TEST_F(RunTest, FileChangedWhileReadIsWarnedAboutAndRecorded) {
  // A large file whose modification time a child keeps setting to new
  // values for as long as the run lasts, so that it differs between the
  // open and the end of the read; its bytes stay zero. The zeros are
  // written, not left as a hole: a hole is hashed without being read, in
  // less time than the child needs to touch the file once.
  const off_t size = 32 << 20;
  ASSERT_TRUE(tree_.WriteFile("steady.txt", "abc"));
  ASSERT_TRUE(tree_.WriteFile("moving.bin", std::string(size, '\0')));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    int fd = open(tree_.Abs("moving.bin").c_str(), O_WRONLY);
    close(ready[0]);
    for (long tick = 1;; ++tick) {
      timespec times[2] = {{0, UTIME_OMIT}, {tick, 0}};
      futimens(fd, times);
      if (tick == 1) close(ready[1]);
    }
  }
  // Killed and reaped on every way out of the test, a failed assertion too.
  files::ScopedChild toucher(pid);
  close(ready[1]);
  ASSERT_GT(toucher.pid(), 0) << "fork failed";
  char byte;
  const ssize_t count = read(ready[0], &byte, 1);
  close(ready[0]);
  ASSERT_EQ(count, 0);  // the child has started touching
  RunResult result = Run();
  toucher.Kill();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Messages(result, "WARNING"),
            std::vector<std::string>{kChangedWarning + Walked("moving.bin")});
  EXPECT_EQ(Manifest(),
            ExpectedManifest({{"moving.bin", std::string(size, '\0')}, {"steady.txt", "abc"}}));
}

TEST_F(RunTest, TreeDeeperThanTheLongestWorkingDirectoryPath) {
  // Below PATH_MAX the working directory cannot be asked for; records must
  // still carry paths relative to where the tool was started.
  std::string deep = tree_.path();
  const std::string component(200, 'd');
  int dir_fd = open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(mkdirat(dir_fd, component.c_str(), 0755), 0);
    int next = openat(dir_fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir_fd);
    ASSERT_GE(next, 0);
    dir_fd = next;
    deep += "/" + component;
  }
  ASSERT_GT(deep.size(), 4096u);
  auto write_at = [dir_fd](const char* name, std::string_view contents) {
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written =
        write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    return close(fd) == 0 && written;
  };
  ASSERT_TRUE(write_at("a.txt", "abc"));
  ASSERT_EQ(mkdirat(dir_fd, "sub", 0755), 0);
  ASSERT_TRUE(write_at("sub/b.txt", "b"));
  RunResult result = RunIn(deep);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  std::string manifest;
  int fd = openat(dir_fd, "payload.json", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) manifest.append(buffer, count);
  close(fd);
  close(dir_fd);
  EXPECT_EQ(manifest, ExpectedManifest({{"a.txt", "abc"}, {"sub/b.txt", "b"}}));
}

struct ArgumentCase {
  std::vector<std::string> arguments;
  std::string output;  // standard output, whole or its start
  bool whole_output;
  std::string error_start;  // the start of standard error
  int exit_status;
};

TEST_F(RunTest, ArgumentsNeverWalkOrWrite) {
  const ArgumentCase cases[] = {
      {{"--help"}, "Usage: payload", false, "", 0},
      // The version, then the SHA-256 engine this processor gets.
      {{"--version"}, "payload " PAYLOAD_VERSION "\nSHA-256: ", false, "", 0},
      // Refused command lines: status 2, never a run's 1 or a check's 0.
      {{"--bogus"}, "", true, "payload: unknown option: --bogus\nTry 'payload --help'.\n", 2},
      {{""}, "", true, "payload: unexpected operand: \nTry 'payload --help'.\n", 2},
      {{"--help", "--version"},
       "",
       true,
       "payload: --help and --version take no other option\nTry 'payload --help'.\n",
       2},
      {{"bad\x1b"}, "", true, "payload: unexpected operand: bad\\x1b\nTry 'payload --help'.\n", 2},
  };
  ASSERT_TRUE(tree_.WriteFile("a.txt", "abc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    RunOptions options;
    options.arguments = c.arguments;
    RunResult result = Run(options);
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (c.whole_output) {
      EXPECT_EQ(result.standard_output, c.output);
    } else {
      EXPECT_EQ(result.standard_output.substr(0, c.output.size()), c.output);
    }
    if (c.error_start.empty()) {
      EXPECT_EQ(result.standard_error, "");
    } else {
      EXPECT_EQ(result.standard_error.substr(0, c.error_start.size()), c.error_start);
    }
    EXPECT_EQ(tree_.ListNames(), std::vector<std::string>{"a.txt"});
  }
}

}  // namespace
