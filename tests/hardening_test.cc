// End-to-end tests of the built tool against what a careful adversary
// tries: entries the walk sees but cannot hash, manifests built to cost
// memory, a file-size limit, a closed pipe, and signals that arrive while
// the manifest is being written. The child is started here rather than
// through RunTool where it needs what RunTool does not give: a memory
// limit, the default action of SIGXFSZ, or a tracer that holds it at the
// moment its new manifest is written.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "tests/run_harness.h"

namespace {

using run_harness::RunOptions;
using run_harness::RunResult;
using run_harness::TempTree;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif

struct Outcome {
  int status = -1;  // wait status
  std::string standard_output;
  std::string standard_error;
};

std::string ReadAll(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// How a child is started: `prepare` runs in it just before exec (limits,
// dispositions); `traced` makes it stop for a tracer at exec.
struct Launch {
  std::string binary = PAYLOAD_BINARY;
  std::vector<std::string> arguments;
  std::function<void()> prepare;
  bool traced = false;
  bool stdout_to_closed_pipe = false;
};

// Starts the tool in `directory` with its output on files in `scratch`.
pid_t Start(const std::string& directory, const std::string& scratch, const Launch& launch) {
  std::vector<std::string> argv_text = {launch.binary};
  for (const std::string& a : launch.arguments) argv_text.push_back(a);
  int ends[2] = {-1, -1};
  if (launch.stdout_to_closed_pipe) {
    if (pipe(ends) != 0) return -1;
    // Closed before the child exists, so that no process ever holds the
    // reading end: the child's first write fails with EPIPE, however the
    // two are scheduled.
    close(ends[0]);
  }
  const pid_t pid = fork();
  if (pid != 0) {
    if (ends[1] >= 0) close(ends[1]);
    return pid;
  }
  if (chdir(directory.c_str()) != 0) _exit(120);
  const int out = open((scratch + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open((scratch + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0) _exit(121);
  if (launch.stdout_to_closed_pipe) {
    dup2(ends[1], STDOUT_FILENO);
  } else {
    dup2(out, STDOUT_FILENO);
  }
  dup2(err, STDERR_FILENO);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.prepare) launch.prepare();
  if (launch.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(122);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(123);
}

Launch Checking() {
  Launch launch;
  launch.arguments = {"--check"};
  return launch;
}

Outcome Collect(files::ScopedChild* child, const std::string& scratch) {
  Outcome outcome;
  outcome.status = child->Wait();
  outcome.standard_output = ReadAll(scratch + "/out");
  outcome.standard_error = ReadAll(scratch + "/err");
  return outcome;
}

std::string Describe(const Outcome& o) {
  std::string text = WIFEXITED(o.status)     ? "exit " + std::to_string(WEXITSTATUS(o.status))
                     : WIFSIGNALED(o.status) ? "signal " + std::to_string(WTERMSIG(o.status))
                                             : "status " + std::to_string(o.status);
  return text + "\nstdout: " + o.standard_output.substr(0, 2000) +
         "\nstderr: " + o.standard_error.substr(0, 2000);
}

// The names in `directory` that look like a temporary manifest.
std::vector<std::string> TemporaryNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.rfind(".payload.json.", 0) == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  return names;
}

class HardeningTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty());
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_TRUE(tree_.MakeDir("t"));
    dir_ = tree_.Abs("t");
  }
  Outcome Launched(const Launch& launch) {
    files::ScopedChild child(Start(dir_, scratch_.path(), launch));
    return Collect(&child, scratch_.path());
  }
  void Record() {
    const Outcome run = Launched(Launch());
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << Describe(run);
  }

  TempTree tree_;
  TempTree scratch_;
  std::string dir_;
};

// What the walk sees but cannot hash is never passed over by a check.
TEST_F(HardeningTest, ACheckCountsEveryEntryItCouldNotHash) {
  ASSERT_TRUE(tree_.WriteFile("t/a", "abc"));
  Record();
  ASSERT_TRUE(tree_.MakeFifo("t/pipe"));
  const Outcome check = Launched(Checking());
  ASSERT_TRUE(WIFEXITED(check.status)) << Describe(check);
  EXPECT_EQ(WEXITSTATUS(check.status), 1) << Describe(check);
  EXPECT_EQ(check.standard_output,
            "unreadable pipe\n"
            "files checked: 1, changed: 0, missing: 0, added: 0, unreadable: 1\n");
}

// Directories of another user (so every file is opened by a reference
// first), a chain deeper than a chain of descriptors holds and wide ones,
// under a low descriptor limit, from a caller that hands the tool
// descriptors of its own: no file is lost, on one thread or eight, and
// the manifest is the one a run with no limit writes. With too few free to
// read at all, the tool says so once and writes nothing.
TEST_F(HardeningTest, ALowDescriptorLimitLosesNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the tree to user nobody";
  std::vector<std::string> owned = {"t"};
  std::string chain = "t";
  for (int level = 0; level < 14; ++level) {
    chain += "/c" + std::to_string(level);
    owned.push_back(chain);
    for (int f = 0; f < 5; ++f) {
      ASSERT_TRUE(tree_.WriteFile(chain + "/f" + std::to_string(f), chain + std::to_string(f)));
    }
  }
  for (int w = 0; w < 20; ++w) {
    const std::string wide = "t/w" + std::to_string(w);
    owned.push_back(wide);
    for (int f = 0; f < 40; ++f) {
      ASSERT_TRUE(tree_.WriteFile(wide + "/f" + std::to_string(f), std::to_string(w * f)));
    }
  }
  ASSERT_TRUE(tree_.HandToNobody(owned, {}));
  Launch unlimited;
  unlimited.arguments = {"-m", scratch_.Abs("unlimited.json")};
  const Outcome reference = Launched(unlimited);
  ASSERT_TRUE(WIFEXITED(reference.status) && WEXITSTATUS(reference.status) == 1)
      << Describe(reference);
  std::string expected;
  ASSERT_TRUE(scratch_.ReadFile("unlimited.json", &expected));
  // `inherited`: descriptors the caller leaves open for the tool, beyond
  // standard input, output and error (those the test process holds are
  // closed first, so that the count is known).
  const auto limited = [](int inherited, const std::string& manifest, const char* jobs) {
    Launch launch;
    launch.arguments = {"-j", jobs, "-m", manifest};
    launch.prepare = [inherited] {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      for (int i = 0; i < inherited; ++i) {
        if (open("/dev/null", O_RDONLY) < 0) _exit(125);
      }
      const struct rlimit low = {16, 16};
      if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(126);
    };
    return launch;
  };
  for (const char* jobs : {"1", "8"}) {
    for (const int inherited : {0, 1, 3}) {
      SCOPED_TRACE(std::string("-j ") + jobs + ", inherited " + std::to_string(inherited));
      const Outcome run = Launched(limited(inherited, scratch_.Abs("limited.json"), jobs));
      ASSERT_TRUE(WIFEXITED(run.status)) << Describe(run);
      EXPECT_EQ(WEXITSTATUS(run.status), 1) << Describe(run);
      EXPECT_EQ(run.standard_error, "") << Describe(run);
      std::string manifest;
      ASSERT_TRUE(scratch_.ReadFile("limited.json", &manifest));
      EXPECT_TRUE(manifest == expected) << "the manifest differs from one with no limit";
      ASSERT_EQ(unlink(scratch_.Abs("limited.json").c_str()), 0);
    }
  }
  // Descriptors 0 to 9 taken, and two for the manifest's draft: too few
  // left to open a file below a directory, whatever the number of threads.
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const Outcome run = Launched(limited(7, scratch_.Abs("starved.json"), jobs));
    ASSERT_TRUE(WIFEXITED(run.status)) << Describe(run);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << Describe(run);
    const std::vector<run_harness::LogEntry> lines = run_harness::ParseLogLines(run.standard_error);
    ASSERT_EQ(lines.size(), 1u) << Describe(run);
    EXPECT_EQ(lines[0].severity, "ERROR");
    EXPECT_EQ(lines[0].message.rfind("Too few file descriptors to walk: ", 0), 0u)
        << lines[0].message;
    EXPECT_NE(lines[0].message.find(" below the limit of 16 (ulimit -n)"), std::string::npos)
        << lines[0].message;
    std::string manifest;
    EXPECT_FALSE(scratch_.ReadFile("starved.json", &manifest));
    EXPECT_TRUE(TemporaryNames(scratch_.path()).empty());
  }
}

// A root that cannot be listed gives no manifest and no verdict.
TEST_F(HardeningTest, ARootThatCannotBeListedWritesNothingAndCannotBeChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the tree to user nobody";
  ASSERT_TRUE(tree_.WriteFile("t/a", "abc"));
  Record();
  std::string before;
  ASSERT_TRUE(tree_.ReadFile("t/payload.json", &before));
  ASSERT_TRUE(tree_.HandToNobody({"t", "t/a", "t/payload.json"}, {}));
  // Nobody may enter and write, and read the manifest, but not list.
  ASSERT_EQ(chmod(dir_.c_str(), 0300), 0);
  if (!run_harness::NobodyCanRunIn(PAYLOAD_BINARY, dir_)) GTEST_SKIP() << "nobody cannot run it";
  const auto as_nobody = [] {
    if (!files::DropToNobody().empty()) _exit(124);
  };
  Launch launch;
  launch.binary = run_harness::ReachableByNobody(PAYLOAD_BINARY);
  launch.prepare = as_nobody;
  const Outcome run = Launched(launch);
  ASSERT_TRUE(WIFEXITED(run.status)) << Describe(run);
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << Describe(run);
  std::string after;
  ASSERT_TRUE(tree_.ReadFile("t/payload.json", &after));
  EXPECT_EQ(after, before);
  launch.arguments = {"--check"};
  const Outcome check = Launched(launch);
  ASSERT_TRUE(WIFEXITED(check.status)) << Describe(check);
  EXPECT_EQ(WEXITSTATUS(check.status), 2) << Describe(check);
  EXPECT_EQ(check.standard_output, "");
  EXPECT_NE(check.standard_error.find("Cannot check: could not list the directory"),
            std::string::npos)
      << Describe(check);
}

// Hostile manifests cost a bounded multiple of their size: checked under
// an address-space limit, the check gives its verdict or status 2 with a
// message, and never aborts.
TEST_F(HardeningTest, HostileManifestsUnderAMemoryLimit) {
#if defined(UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a memory limit";
#endif
  constexpr size_t kPadding = size_t{128} << 20;
  const std::string record =
      "{\"path\":\"a\",\"root_hash\":\"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0\"}";
  const std::string tail =
      ",\"files\":[" + record + "],\"format\":\"treehash\",\"hash_block_size\":4096}";
  const struct {
    const char* name;
    std::string manifest;
    rlim_t limit;
    int status;
    std::string message;  // in standard error
  } cases[] = {
      {"a number of many digits", "{\"block_size\":" + std::string(kPadding, '7') + tail,
       rlim_t{1} << 30, 2, "a number of more than 40 characters"},
      {"a number of many digits in an exponent",
       "{\"block_size\":1e" + std::string(kPadding, '9') + tail, rlim_t{1} << 30, 2,
       "a number of more than 40 characters"},
      {"whitespace, within the limit", "{\"block_size\":4096" + std::string(kPadding, ' ') + tail,
       rlim_t{1} << 30, 0, ""},
      {"whitespace, beyond the limit", "{\"block_size\":4096" + std::string(kPadding, ' ') + tail,
       rlim_t{200} << 20, 2, "Cannot check: out of memory"},
  };
  ASSERT_TRUE(tree_.WriteFile("t/a", "abc"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tree_.WriteFile("t/payload.json", c.manifest));
    const rlim_t limit = c.limit;
    Launch launch = Checking();
    launch.prepare = [limit] {
      const struct rlimit l = {limit, limit};
      setrlimit(RLIMIT_AS, &l);
    };
    const Outcome check = Launched(launch);
    ASSERT_TRUE(WIFEXITED(check.status)) << Describe(check);
    EXPECT_EQ(WEXITSTATUS(check.status), c.status) << Describe(check);
    EXPECT_NE(check.standard_error.find(c.message), std::string::npos) << Describe(check);
    // Whatever the manifest held, the message quotes little of it.
    EXPECT_LT(check.standard_error.size(), 1000u) << Describe(check);
  }
}

// A run that runs out of memory says so as a failed write, keeps the old
// manifest and leaves no temporary file; it never aborts. The limits climb
// from below what the loader needs to what the run needs: every step until
// the first that suffices must end in that message.
// Threads the system refuses (here for want of address space for their
// stacks) leave the work to those that did start, or to the calling thread:
// one warning, and the manifest and the check's verdict of one thread.
TEST_F(HardeningTest, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
#if defined(UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a memory limit";
#endif
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 5; ++f) {
      ASSERT_TRUE(tree_.WriteFile("t/d" + std::to_string(d) + "/f" + std::to_string(f),
                                  std::to_string(d * f)));
    }
  }
  // Manifests outside the tree, so that no run lists another's.
  const std::string one = scratch_.Abs("one.json");
  const std::string many = scratch_.Abs("many.json");
  Launch first;
  first.arguments = {"-j", "1", "-m", one};
  const Outcome recorded_run = Launched(first);
  ASSERT_TRUE(WIFEXITED(recorded_run.status) && WEXITSTATUS(recorded_run.status) == 1)
      << Describe(recorded_run);
  std::string recorded;
  ASSERT_TRUE(scratch_.ReadFile("one.json", &recorded));
  constexpr rlim_t kMiB = rlim_t{1} << 20;
  int refused = 0;
  for (rlim_t limit = 16 * kMiB; limit <= 160 * kMiB; limit += 8 * kMiB) {
    SCOPED_TRACE(limit / kMiB);
    for (const bool check : {false, true}) {
      SCOPED_TRACE(check ? "check" : "run");
      Launch launch;
      launch.arguments = {"-j", "1024", "-m", check ? one : many};
      if (check) launch.arguments.push_back("--check");
      launch.prepare = [limit] {
        const struct rlimit l = {limit, limit};
        setrlimit(RLIMIT_AS, &l);
      };
      const Outcome run = Launched(launch);
      ASSERT_TRUE(WIFEXITED(run.status)) << Describe(run);
      const int status = WEXITSTATUS(run.status);
      // Too little for the loader, or for the run itself.
      if (status == 127 || run.standard_error.find("out of memory") != std::string::npos) continue;
      EXPECT_EQ(status, check ? 0 : 1) << Describe(run);
      if (run.standard_error.find("Could not start more than") == std::string::npos) continue;
      ++refused;
      size_t warnings = 0;
      for (size_t at = run.standard_error.find(":WARNING:"); at != std::string::npos;
           at = run.standard_error.find(":WARNING:", at + 1)) {
        ++warnings;
      }
      EXPECT_EQ(warnings, 1u) << Describe(run);
      if (check) continue;
      std::string manifest;
      ASSERT_TRUE(scratch_.ReadFile("many.json", &manifest));
      EXPECT_TRUE(manifest == recorded) << "the manifest differs from one thread's";
    }
  }
  EXPECT_GT(refused, 0) << "no limit made the system refuse a thread";
}

TEST_F(HardeningTest, ARunOutOfMemoryKeepsTheOldManifest) {
#if defined(UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a memory limit";
#endif
  // Some megabytes of paths, records and manifest text.
  const std::string padding(200, 'n');
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(tree_.WriteFile("t/f" + std::to_string(i) + padding, ""));
  }
  Record();
  constexpr rlim_t kMiB = rlim_t{1} << 20;
  int out_of_memory = 0;
  bool written = false;
  for (rlim_t limit = 8 * kMiB; limit <= 256 * kMiB && !written; limit += 2 * kMiB) {
    SCOPED_TRACE(limit / kMiB);
    std::string before;
    ASSERT_TRUE(tree_.ReadFile("t/payload.json", &before));
    Launch launch;
    launch.arguments = {"-j", "1"};
    launch.prepare = [limit] {
      const struct rlimit l = {limit, limit};
      setrlimit(RLIMIT_AS, &l);
    };
    const Outcome run = Launched(launch);
    ASSERT_TRUE(WIFEXITED(run.status)) << Describe(run);
    // Too little for the loader: the tool never started.
    if (WEXITSTATUS(run.status) == 127) continue;
    written = WEXITSTATUS(run.status) == 1;
    if (written) break;
    ++out_of_memory;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << Describe(run);
    const std::string message = "Error writing payload.json ; out of memory\n";
    EXPECT_TRUE(run.standard_error.size() >= message.size() &&
                run.standard_error.compare(run.standard_error.size() - message.size(),
                                           message.size(), message) == 0)
        << Describe(run);
    std::string after;
    ASSERT_TRUE(tree_.ReadFile("t/payload.json", &after));
    EXPECT_TRUE(after == before) << "the manifest was replaced";
    EXPECT_EQ(TemporaryNames(dir_), std::vector<std::string>());
  }
  EXPECT_TRUE(written) << "no limit let the run write its manifest";
  EXPECT_GT(out_of_memory, 0) << "no limit ran the tool out of memory";
}

// Over a file-size limit the write fails and is reported; the default
// action of SIGXFSZ (to end the process) is not taken.
TEST_F(HardeningTest, AFileSizeLimitFailsTheWriteWithItsMessage) {
  // A manifest longer than the limit; the log line is shorter.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tree_.WriteFile("t/file" + std::to_string(i), "abc"));
  }
  Launch launch;
  launch.prepare = [] {
    const struct rlimit l = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &l);
  };
  const Outcome run = Launched(launch);
  ASSERT_TRUE(WIFEXITED(run.status)) << Describe(run);
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.standard_error.find("Error writing payload.json ; write result:-1 expected:"),
            std::string::npos)
      << Describe(run);
  EXPECT_EQ(TemporaryNames(dir_), std::vector<std::string>());
  EXPECT_EQ(access((dir_ + "/payload.json").c_str(), F_OK), -1);
}

// A report into a closed pipe (payload --check | head -1 once head has
// gone) is a report that could not be written: status 2, not SIGPIPE.
TEST_F(HardeningTest, AReportIntoAClosedPipeGivesStatusTwo) {
  ASSERT_TRUE(tree_.WriteFile("t/a", "abc"));
  Record();
  Launch launch = Checking();
  launch.stdout_to_closed_pipe = true;
  const Outcome check = Launched(launch);
  ASSERT_TRUE(WIFEXITED(check.status)) << Describe(check);
  EXPECT_EQ(WEXITSTATUS(check.status), 2);
  EXPECT_NE(check.standard_error.find("Cannot check: the report could not be written in full"),
            std::string::npos)
      << Describe(check);
}

#if defined(__x86_64__)
// The moment of a write at which the traced tool is signalled.
enum class StopAt {
  // Entering its first fsync(2), the flush of the complete new manifest,
  // still unlinked or under its temporary name.
  kFirstFlush,
  // Leaving the linkat(2) that gave the complete unnamed manifest its
  // temporary name, before the rename over the old one.
  kLinked,
};

// Runs the tool traced until `stop_at`, sends `signal_number` there and lets
// it go. With `refuse_unnamed`, every open with O_TMPFILE fails as on a file
// system without it, so the named temporary file is used.
Outcome SignalledWhileWriting(const std::string& dir, const std::string& scratch, int signal_number,
                              bool refuse_unnamed, StopAt stop_at, bool* reached) {
  *reached = false;
  Launch launch;
  launch.traced = true;
  files::ScopedChild child(Start(dir, scratch, launch));
  int status;
  if (waitpid(child.pid(), &status, 0) != child.pid() || !WIFSTOPPED(status)) {
    return Collect(&child, scratch);
  }
  ptrace(PTRACE_SETOPTIONS, child.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool entering = true;
  long pending_refusal = -1;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child.pid(), nullptr, nullptr) != 0) break;
    if (waitpid(child.pid(), &status, 0) != child.pid() || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;  // not a system call
    user_regs_struct regs;
    ptrace(PTRACE_GETREGS, child.pid(), nullptr, &regs);
    const bool stop =
        entering ? stop_at == StopAt::kFirstFlush && regs.orig_rax == SYS_fsync
                 : stop_at == StopAt::kLinked && regs.orig_rax == SYS_linkat && regs.rax == 0;
    if (stop) {
      *reached = true;
      kill(child.pid(), signal_number);
      ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr);
      break;
    }
    if (entering) {
      pending_refusal = regs.orig_rax == SYS_openat && (regs.rdx & O_TMPFILE) == O_TMPFILE
                            ? static_cast<long>(regs.orig_rax)
                            : -1;
    } else if (pending_refusal >= 0 && refuse_unnamed) {
      if (static_cast<long>(regs.rax) >= 0) {
        // The descriptor stays open in the child, unused; the file has no name.
        regs.rax = static_cast<unsigned long long>(-EOPNOTSUPP);
        ptrace(PTRACE_SETREGS, child.pid(), nullptr, &regs);
      }
    }
    entering = !entering;
  }
  return Collect(&child, scratch);
}

// A signal that ends the process mid-write leaves the old manifest and no
// temporary file, and the process still ends by that signal: while the new
// manifest has no name, under its named temporary, and in the moment
// between the link that names the unnamed one and the rename.
TEST_F(HardeningTest, ASignalDuringTheWriteLeavesNothingBehind) {
  ASSERT_TRUE(tree_.WriteFile("t/a", "abc"));
  Record();
  std::string before;
  ASSERT_TRUE(tree_.ReadFile("t/payload.json", &before));
  ASSERT_TRUE(tree_.WriteFile("t/b", "new"));
  const struct {
    const char* name;
    bool refuse_unnamed;
    StopAt stop_at;
  } kMoments[] = {
      {"unnamed, at its flush", false, StopAt::kFirstFlush},
      {"named temporary, at its flush", true, StopAt::kFirstFlush},
      {"unnamed, once linked", false, StopAt::kLinked},
  };
  for (const auto& moment : kMoments) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(std::string(moment.name) + ", " + strsignal(signal_number));
      bool reached;
      const Outcome run = SignalledWhileWriting(dir_, scratch_.path(), signal_number,
                                                moment.refuse_unnamed, moment.stop_at, &reached);
      if (!reached) {
        // Only the first moment tells whether the tool can be traced here.
        if (&moment == &kMoments[0]) GTEST_SKIP() << "the tool cannot be traced: " << Describe(run);
        ADD_FAILURE() << "the write never came to that moment: " << Describe(run);
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(run.status)) << Describe(run);
      EXPECT_EQ(WTERMSIG(run.status), signal_number);
      EXPECT_EQ(TemporaryNames(dir_), std::vector<std::string>());
      std::string after;
      ASSERT_TRUE(tree_.ReadFile("t/payload.json", &after));
      EXPECT_EQ(after, before);
    }
  }
}
#endif

}  // namespace
