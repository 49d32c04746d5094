// End-to-end runs of payload-mpi for what only a job of several ranks can
// meet: a command line refused by every rank with one message, a rank
// that sees another directory than rank 0, and a rank killed in the middle
// of a run, which must leave the old manifest as it was and no file of
// its own behind, a rank stopped for a while, which must change nothing,
// and the threads rank 0 starts for many ranks. What the ranks record is compared with payload in
// walk_test.cc.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "files/scoped_temp_dir.h"
#include "tests/run_harness.h"

namespace {

using run_harness::RunOptions;
using run_harness::RunResult;

// Counts how often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// The pids of the tool's processes that run as `rank` of a job whose
// command line holds `argument` (other tests may run jobs meanwhile).
std::vector<pid_t> RanksOf(int rank, const std::string& argument) {
  std::vector<pid_t> pids;
  for (const std::string& name : Names("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream command("/proc/" + name + "/comm");
    std::string comm;
    std::getline(command, comm);
    if (comm != "payload-mpi") continue;
    std::ifstream command_line("/proc/" + name + "/cmdline", std::ios::binary);
    std::stringstream arguments;
    arguments << command_line.rdbuf();
    if (arguments.str().find(argument) == std::string::npos) continue;
    std::ifstream environment("/proc/" + name + "/environ", std::ios::binary);
    std::stringstream text;
    text << environment.rdbuf();
    const std::string wanted = std::string("OMPI_COMM_WORLD_RANK=") + std::to_string(rank);
    const std::string all = std::string(1, '\0') + text.str();
    if (all.find(std::string(1, '\0') + wanted + std::string(1, '\0')) != std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Processor time the process has used so far, in clock ticks; 0 when it
// cannot be told. (Its files are read through mappings, which the counts
// of bytes read do not see.)
uint64_t TicksUsed(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  uint64_t ticks = 0;
  // The state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoull(field);
  }
  return ticks;
}

// The threads the process has now, from its status in /proc; 0 when it
// cannot be told.
unsigned ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(8)));
  }
  return 0;
}

// Writes a tree of `large` files of a mebibyte and small ones in a few
// directories, enough for a job of several ranks to take a while.
bool MakeTree(const std::string& root, int large) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  const std::string chunk = files::PatternBytes(1 << 20);
  for (int i = 0; i < large; ++i) {
    if (!files::WriteTestFile(root + "/f" + std::to_string(i), chunk + std::to_string(i))) {
      return false;
    }
  }
  for (int d = 0; d < 4; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    for (int i = 0; i < 300; ++i) {
      if (!files::WriteTestFile(dir + "/s" + std::to_string(i), std::to_string(i * d))) {
        return false;
      }
    }
  }
  return true;
}

class MpiTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // mpirun with `launch` (ranks and programs) and the tool's own
  // arguments after each program.
  RunResult Job(const std::vector<std::string>& launch, int timeout_seconds = 60,
                std::optional<std::string> standard_input = std::nullopt) {
    RunOptions options;
    options.standard_input = std::move(standard_input);
    options.arguments = {"--oversubscribe",
                         "--allow-run-as-root",
                         "--mca",
                         "btl",
                         "self,vader",
                         "-x",
                         "ASAN_OPTIONS=detect_leaks=0"};
    // Each program of a job that runs several has its own environment.
    for (const std::string& argument : launch) {
      options.arguments.push_back(argument);
      if (argument == ":")
        options.arguments.insert(options.arguments.end(), {"-x", "ASAN_OPTIONS=detect_leaks=0"});
    }
    options.timeout_seconds = timeout_seconds;
    RunResult result = run_harness::RunTool(MPIRUN_BINARY, dir_.path(), options);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // The job of `launch`, run while its rank 1, found by `tree` on its
  // command line, is stopped once it has begun to work (so that the job
  // cannot end first), kept stopped for `pause` and then sent `then`.
  // *signalled says whether it was.
  RunResult JobWithRankOneStopped(const std::vector<std::string>& launch,
                                  const std::string& tree, std::chrono::milliseconds pause,
                                  int then, bool* signalled) {
    RunResult result;
    std::thread job([&] { result = Job(launch, 120); });
    *signalled = false;
    for (int wait = 0; wait < 2000 && !*signalled; ++wait) {
      for (pid_t pid : RanksOf(1, tree)) {
        if (TicksUsed(pid) < 1 || kill(pid, SIGSTOP) != 0) continue;
        std::this_thread::sleep_for(pause);
        *signalled = kill(pid, then) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    job.join();
    return result;
  }
  // The manifest `payload -j 1` writes of `tree` (it exits 1 when it wrote
  // it in full), which is then removed again; empty when it could not be.
  std::string OneThreadsManifest(const std::string& tree) {
    RunOptions options;
    options.arguments = {"-C", tree, "-j", "1"};
    options.timeout_seconds = 120;
    const RunResult result = run_harness::RunTool(PAYLOAD_BINARY, dir_.path(), options);
    std::string manifest;
    if (!(result.exited && result.exit_status == 1) ||
        !files::ReadTestFile(tree + "/payload.json", &manifest) ||
        unlink((tree + "/payload.json").c_str()) != 0) {
      return "";
    }
    return manifest;
  }
  // Whether a rank can be run in a mount namespace of its own, where it
  // sees the tree otherwise than rank 0 under the same command line.
  bool CanMakeMountNamespace() {
    RunOptions probe;
    probe.arguments = {"-m", "--propagation", "private", "true"};
    const RunResult made = run_harness::RunTool("/usr/bin/unshare", dir_.path(), probe);
    return made.exited && made.exit_status == 0;
  }
  // The program of a rank that first makes `mount` in a mount namespace
  // of its own, then runs the tool with `arguments`.
  static std::vector<std::string> AfterMounting(const std::string& mount,
                                                const std::vector<std::string>& arguments) {
    std::vector<std::string> program = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                        mount + " && exec \"$0\" \"$@\"", PAYLOAD_MPI_BINARY};
    program.insert(program.end(), arguments.begin(), arguments.end());
    return program;
  }

  files::ScopedTempDir dir_;
};

// Every rank reads the same command line and refuses it; only rank 0
// says why, and every rank exits 2.
TEST_F(MpiTest, ACommandLineRefusedByEveryRankWithOneMessage) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  for (const Case& c :
       {Case{{"--bogus"}, "payload-mpi: unknown option"}, Case{{"-j", "x"}, "payload-mpi: "},
        Case{{"-C", "/nonexistent/tree"}, "payload-mpi: cannot enter the directory"},
        Case{{"-q"}, "payload-mpi: "}}) {
    std::vector<std::string> launch = {"-np", "3", PAYLOAD_MPI_BINARY};
    launch.insert(launch.end(), c.arguments.begin(), c.arguments.end());
    const RunResult result = Job(launch);
    SCOPED_TRACE(c.arguments[0]);
    EXPECT_TRUE(result.exited);
    // Every rank exits 2, together; a launcher that sees the first of them
    // end may still kill a rank still in MPI_Finalize, and then reports that
    // signal (128 + 9) instead.
    EXPECT_TRUE(result.exit_status == 2 || result.exit_status == 128 + SIGKILL)
        << result.exit_status << " " << result.standard_error;
    EXPECT_EQ(Occurrences(result.standard_error, c.message), 1u) << result.standard_error;
    EXPECT_FALSE(Exists(Path("payload.json")));
  }
}

// --help is payload-mpi's own, printed once, by rank 0, with the options
// it shares with payload.
TEST_F(MpiTest, HelpIsItsOwnAndPrintedOnce) {
  const RunResult result = Job({"-np", "2", PAYLOAD_MPI_BINARY, "--help"});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_output.rfind("Usage: mpirun -np N payload-mpi [-C DIR]", 0), 0u)
      << result.standard_output;
  EXPECT_EQ(Occurrences(result.standard_output, "Usage:"), 1u) << result.standard_output;
  EXPECT_EQ(Occurrences(result.standard_output, "  -x, --one-file-system\n"), 1u);
  EXPECT_EQ(Occurrences(result.standard_output, "Usage: payload ["), 0u);
  // The ranks are its parallelism: one thread each unless -j says so.
  EXPECT_EQ(Occurrences(result.standard_output, "one thread unless\n-j says otherwise"), 1u)
      << result.standard_output;
  EXPECT_EQ(Occurrences(result.standard_output, "[--exclude-from=FILE]..."), 2u)
      << result.standard_output;
}

// What the command line names beyond the directory is rank 0's alone to
// look at: a file of excludes that another rank's host lacks makes no rank
// refuse on its own (which would leave the others waiting for it), and
// the job goes on. Rank 1 runs where the file is hidden under another
// file system mounted over its directory.
TEST_F(MpiTest, WhatOnlyRankZeroUsesIsLookedAtThereAlone) {
  if (!CanMakeMountNamespace()) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("lists").c_str(), 0755), 0);
  ASSERT_TRUE(files::WriteTestFile(Path("tree") + "/f", "kept"));
  ASSERT_TRUE(files::WriteTestFile(Path("tree") + "/f.tmp", "left out"));
  ASSERT_TRUE(files::WriteTestFile(Path("lists/excludes"), "*.tmp\n"));
  const std::string tree = Path("tree");
  const std::string hide = "mount -t tmpfs none " + Path("lists");
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "check" : "run");
    std::vector<std::string> arguments = {"-C", tree, "--exclude-from=" + Path("lists/excludes")};
    if (check) arguments.insert(arguments.end(), {"--check", "f"});
    std::vector<std::string> launch = {"-np", "1", PAYLOAD_MPI_BINARY};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    launch.insert(launch.end(), {":", "-np", "1"});
    for (const std::string& word : AfterMounting(hide, arguments)) launch.push_back(word);
    const RunResult result = Job(launch);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(files::ReadTestFile(tree + "/payload.json").find("f.tmp"), std::string::npos);
    EXPECT_NE(files::ReadTestFile(tree + "/payload.json").find("\"f\""), std::string::npos);
  }
}

// With rank 0 only joining, every directory is listed on another rank, by
// the excludes and parts that travel with it: a run and a check of parts
// give what payload gives, bytes, report and status.
TEST_F(MpiTest, ExcludesAndPartsTravelWithTheDirectories) {
  const std::string tree = Path("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (int d = 0; d < 12; ++d) {
    const std::string dir = tree + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    for (int f = 0; f < 20; ++f) {
      const std::string name = "/f" + std::to_string(f) + (f % 3 == 0 ? ".tmp" : "");
      ASSERT_TRUE(files::WriteTestFile(dir + name, name + std::to_string(d)));
      ASSERT_TRUE(files::WriteTestFile(dir + "/sub" + name, name));
    }
  }
  const std::vector<std::string> excludes = {"--exclude=*.tmp", "--exclude=./d3",
                                             "--exclude=d7/sub"};
  auto payload = [&](const std::vector<std::string>& more) {
    RunOptions options;
    options.arguments = {"-C", tree, "-j", "1"};
    options.arguments.insert(options.arguments.end(), excludes.begin(), excludes.end());
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    return run_harness::RunTool(PAYLOAD_BINARY, dir_.path(), options);
  };
  auto job = [&](const std::vector<std::string>& more) {
    std::vector<std::string> launch = {"-np", "9", PAYLOAD_MPI_BINARY, "-C", tree, "-j", "1"};
    launch.insert(launch.end(), excludes.begin(), excludes.end());
    launch.insert(launch.end(), more.begin(), more.end());
    return Job(launch);
  };
  ASSERT_EQ(payload({"-m", Path("one.json")}).exit_status, 1);
  const RunResult run = job({"-m", Path("ranks.json")});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  const std::string one = files::ReadTestFile(Path("one.json"));
  EXPECT_EQ(files::ReadTestFile(Path("ranks.json")), one);
  EXPECT_EQ(one.find(".tmp"), std::string::npos);
  EXPECT_EQ(one.find("d3/"), std::string::npos);
  EXPECT_EQ(one.find("d7/sub/"), std::string::npos);
  EXPECT_NE(one.find("d7/f1"), std::string::npos);

  ASSERT_TRUE(files::WriteTestFile(tree + "/d5/f1", "changed"));
  ASSERT_TRUE(files::WriteTestFile(tree + "/d8/sub/f2", "changed"));
  ASSERT_TRUE(files::WriteTestFile(tree + "/d9/f4", "changed, not checked"));
  const std::vector<std::string> check = {"--check", "-m", Path("one.json"), "d5", "d8/sub"};
  const RunResult expected = payload(check);
  ASSERT_EQ(expected.exit_status, 1) << expected.standard_error;
  ASSERT_NE(expected.standard_output.find("d5/f1"), std::string::npos);
  const RunResult checked = job(check);
  EXPECT_EQ(checked.exit_status, 1) << checked.standard_error;
  EXPECT_EQ(checked.standard_output, expected.standard_output);
}

// Rank 0's command line is the job's: a rank given another (a check while
// rank 0 runs, an option it refuses, its help or version) is refused
// before anything is parsed or read, with one message, and no rank waits
// for another.
TEST_F(MpiTest, ARankGivenAnotherCommandLineIsRefused) {
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_TRUE(files::WriteTestFile(Path("tree") + "/f", "recorded"));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::vector<std::vector<std::string>> others = {
      {"--check"}, {"--bogus"}, {"--version"}, {"--help"}, {"-j", "2"}, {}};
  for (const std::vector<std::string>& other : others) {
    std::vector<std::string> launch = {"-np", "1", PAYLOAD_MPI_BINARY, "-C", Path("tree"), "-j",
                                       "1", ":", "-np", "1", PAYLOAD_MPI_BINARY, "-C", Path("tree")};
    if (other.empty()) {
      launch.insert(launch.end(), {"-j", "1", "extra"});
    } else {
      launch.insert(launch.end(), other.begin(), other.end());
    }
    SCOPED_TRACE(launch.back());
    const RunResult result = Job(launch);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 2) << result.standard_error;
    EXPECT_EQ(Occurrences(result.standard_error,
                          std::string("rank 1 on host ") + host +
                              " was given another command line than rank 0"),
              1u)
        << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
    EXPECT_FALSE(Exists(Path("tree/payload.json")));
  }
  // The positive control: the same command line on both.
  const RunResult same = Job({"-np", "2", PAYLOAD_MPI_BINARY, "-C", Path("tree"), "-j", "1"});
  EXPECT_EQ(same.exit_status, 0) << same.standard_error;
  EXPECT_TRUE(Exists(Path("tree/payload.json")));
}

// A rank whose directory at the root's path is another one (a copy with
// the same names, another directory, or none it can enter) is refused
// before anything is read, by its rank and host; a run then writes
// nothing and exits 1, a check exits 2. Rank 1 runs in a mount namespace
// of its own, where that other directory is mounted at the root's path.
TEST_F(MpiTest, ARankThatSeesAnotherTreeIsRefused) {
  if (!CanMakeMountNamespace()) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("copy").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
  for (const char* dir : {"tree", "copy"}) {
    ASSERT_TRUE(files::WriteTestFile(Path(dir) + "/f", "same"));
  }
  ASSERT_TRUE(files::WriteTestFile(Path("other") + "/g", "other"));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Case {
    std::string mount;
    const char* message;
  };
  const Case cases[] = {
      {"mount --bind " + Path("copy") + " " + Path("tree"), "sees another directory at"},
      {"mount --bind " + Path("other") + " " + Path("tree"), "sees another directory at"},
      {"mount -t tmpfs none " + dir_.path(), "cannot enter or list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount);
    for (bool check : {false, true}) {
      std::vector<std::string> arguments = {"-C", Path("tree")};
      if (check) arguments.push_back("--check");
      std::vector<std::string> launch = {"-np", "1", PAYLOAD_MPI_BINARY};
      launch.insert(launch.end(), arguments.begin(), arguments.end());
      launch.insert(launch.end(), {":", "-np", "1"});
      for (const std::string& word : AfterMounting(c.mount, arguments)) launch.push_back(word);
      const RunResult result = Job(launch);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exit_status, check ? 2 : 1) << result.standard_error;
      EXPECT_EQ(Occurrences(result.standard_error,
                            std::string("rank 1 on host ") + host + " " + c.message),
                1u)
          << result.standard_error;
      EXPECT_FALSE(Exists(Path("tree/payload.json")));
    }
  }
  // The positive control: the same tree seen by both ranks passes.
  const RunResult same = Job({"-np", "2", PAYLOAD_MPI_BINARY, "-C", Path("tree")});
  EXPECT_EQ(same.exit_status, 0) << same.standard_error;
  EXPECT_TRUE(Exists(Path("tree/payload.json")));
}

// A rank that sees the root's directory itself but another file system
// somewhere below it (a disk mounted on its node only, a file overmounted
// by a bind mount) is refused before anything is read, as one that sees
// another directory is. Rank 1 runs in a mount namespace of its own, with
// the same command line as rank 0.
TEST_F(MpiTest, ARankThatSeesOtherMountsBelowTheRootIsRefused) {
  if (!CanMakeMountNamespace()) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
  ASSERT_TRUE(files::WriteTestFile(Path("tree/f"), "recorded"));
  ASSERT_TRUE(files::WriteTestFile(Path("tree/sub/g"), "below"));
  ASSERT_TRUE(files::WriteTestFile(Path("other"), "another file"));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Case {
    const char* what;
    std::string mount;
  };
  const Case cases[] = {
      {"a file overmounted", "mount --bind " + Path("other") + " " + Path("tree/f")},
      {"a file system on a directory below", "mount -t tmpfs none " + Path("tree/sub")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool check : {false, true}) {
      std::vector<std::string> arguments = {"-C", Path("tree")};
      if (check) arguments.push_back("--check");
      std::vector<std::string> launch = {"-np", "1", PAYLOAD_MPI_BINARY};
      launch.insert(launch.end(), arguments.begin(), arguments.end());
      launch.insert(launch.end(), {":", "-np", "1"});
      for (const std::string& word : AfterMounting(c.mount, arguments)) launch.push_back(word);
      const RunResult result = Job(launch);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exit_status, check ? 2 : 1) << result.standard_error;
      EXPECT_EQ(Occurrences(result.standard_error, std::string("rank 1 on host ") + host +
                                                       " sees other mounts at or below"),
                1u)
          << result.standard_error;
      EXPECT_FALSE(Exists(Path("tree/payload.json")));
    }
  }
  // The positive control: the same wrapper without a mount passes.
  const RunResult same =
      Job({"-np", "1", PAYLOAD_MPI_BINARY, "-C", Path("tree"), ":", "-np", "1", "unshare", "-m",
           "--propagation", "private", PAYLOAD_MPI_BINARY, "-C", Path("tree")});
  EXPECT_EQ(same.exit_status, 0) << same.standard_error;
  EXPECT_TRUE(Exists(Path("tree/payload.json")));
}

// Under a launcher, -m - is rank 0's streams as the launcher hands them
// on. Open MPI makes every rank's standard output a terminal, which may
// change the bytes: a run's -m - is refused there, saying why. Its
// standard input stays a pipe, and a check reads the manifest from it.
TEST_F(MpiTest, DashMIsRankZerosStreamsAsTheLauncherHandsThemOn) {
  ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
  ASSERT_TRUE(files::WriteTestFile(Path("tree/f"), "recorded"));
  const RunResult run = Job({"-np", "2", PAYLOAD_MPI_BINARY, "-C", Path("tree"), "-m", "-"});
  EXPECT_EQ(run.exit_status, 2) << run.standard_error;
  EXPECT_EQ(Occurrences(run.standard_error, "as an MPI launcher makes it for every rank"), 1u)
      << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  EXPECT_FALSE(Exists(Path("tree/payload.json")));

  const RunResult written =
      Job({"-np", "2", PAYLOAD_MPI_BINARY, "-C", Path("tree"), "-m", Path("m.json")});
  ASSERT_EQ(written.exit_status, 0) << written.standard_error;
  const std::string manifest = files::ReadTestFile(Path("m.json"));
  const std::vector<std::string> check = {"-np",         "2",  PAYLOAD_MPI_BINARY, "-C",
                                          Path("tree"), "--check", "-m", "-"};
  const RunResult same = Job(check, 60, manifest);
  EXPECT_EQ(same.exit_status, 0) << same.standard_error;
  EXPECT_NE(same.standard_output.find("files checked: 1, changed: 0"), std::string::npos)
      << same.standard_output;
  ASSERT_TRUE(files::WriteTestFile(Path("tree/f"), "changed"));
  const RunResult changed = Job(check, 60, manifest);
  EXPECT_EQ(changed.exit_status, 1) << changed.standard_error;
  EXPECT_NE(changed.standard_output.find("changed f"), std::string::npos)
      << changed.standard_output;
}

// A serving rank killed while it works ends the job with a status other
// than 0, before any manifest is written: the old one is left as it was
// and no other file appears beside it. Killed while it hashes large files
// rank 0 handed it, and while it lists and hashes directories of its own
// in a job where rank 0 only joins.
TEST_F(MpiTest, ARankKilledMidRunLeavesTheOldManifest) {
  struct Case {
    const char* what;
    const char* ranks;
    int directories;
    int files;
    size_t bytes;
  };
  const Case cases[] = {{"large files", "2", 0, 800, size_t{1} << 20},
                        {"directories", "9", 400, 200, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tree = Path(std::string("tree_") + c.ranks);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string chunk = files::PatternBytes(c.bytes);
    for (int d = 0; d < std::max(1, c.directories); ++d) {
      const std::string dir = c.directories == 0 ? tree : tree + "/d" + std::to_string(d);
      if (c.directories != 0) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      }
      for (int i = 0; i < c.files; ++i) {
        ASSERT_TRUE(files::WriteTestFile(dir + "/f" + std::to_string(i), chunk));
      }
    }
    const std::string old_manifest = "{\"old\":true}";
    ASSERT_TRUE(files::WriteTestFile(tree + "/payload.json", old_manifest));
    const std::vector<std::string> before = Names(tree);

    // Rank 0 waits for what it handed out while rank 1 is stopped.
    bool killed = false;
    const RunResult result =
        JobWithRankOneStopped({"-np", c.ranks, PAYLOAD_MPI_BINARY, "-C", tree, "-j", "1"}, tree,
                              std::chrono::milliseconds(200), SIGKILL, &killed);
    ASSERT_TRUE(killed) << "rank 1 was not seen working";
    EXPECT_FALSE(result.exited && result.exit_status == 0) << result.standard_error;
    std::string manifest;
    ASSERT_TRUE(files::ReadTestFile(tree + "/payload.json", &manifest));
    EXPECT_EQ(manifest, old_manifest);
    std::vector<std::string> after = Names(tree);
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
              std::set<std::string>(before.begin(), before.end()));
  }
}

// A serving rank stopped for a while once it has begun to work, and then
// let go, changes nothing: rank 0 waits for what it handed out, and the
// job ends with the bytes one thread writes, and status 0; so too where
// rank 0 only joins and every directory is listed elsewhere.
TEST_F(MpiTest, ARankStoppedForAWhileChangesNothing) {
  struct Case {
    const char* ranks;
    const char* jobs;
  };
  for (const Case& c : {Case{"3", "2"}, Case{"9", "1"}}) {
    const std::string ranks = c.ranks;
    const std::string jobs = c.jobs;
    SCOPED_TRACE(ranks + " ranks of -j " + jobs);
    const std::string tree = Path("tree_" + ranks);
    ASSERT_TRUE(MakeTree(tree, 300));
    const std::string reference = OneThreadsManifest(tree);
    ASSERT_FALSE(reference.empty());

    bool paused = false;
    const RunResult result =
        JobWithRankOneStopped({"-np", ranks, PAYLOAD_MPI_BINARY, "-C", tree, "-j", jobs}, tree,
                              std::chrono::seconds(1), SIGCONT, &paused);
    ASSERT_TRUE(paused) << "rank 1 was not seen working";
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
    std::string manifest;
    ASSERT_TRUE(files::ReadTestFile(tree + "/payload.json", &manifest));
    EXPECT_EQ(manifest, reference);
  }
}

// Rank 0 carries the lanes to every other rank on a few threads, however
// many ranks there are: its -j workers, as many lane threads and a few,
// the thread that talks to the ranks and the MPI library's own, not one
// thread for each of the (ranks - 1) x 2 x -j lanes.
TEST_F(MpiTest, RankZerosThreadsDoNotGrowWithTheRanks) {
  ASSERT_TRUE(MakeTree(Path("tree"), 300));
  const std::string reference = OneThreadsManifest(Path("tree"));
  ASSERT_FALSE(reference.empty());
  constexpr unsigned kJobs = 4;
  RunResult result;
  std::atomic<bool> ended{false};
  std::thread job([&] {
    result = Job({"-np", "12", PAYLOAD_MPI_BINARY, "-C", Path("tree"), "-j", "4"}, 180);
    ended = true;
  });
  // Rank 0 is looked for once; its threads are then counted often, which
  // a scan of every process would not allow on a loaded machine.
  unsigned most = 0;
  pid_t rank_zero = 0;
  while (!ended) {
    if (rank_zero == 0) {
      const std::vector<pid_t> found = RanksOf(0, Path("tree"));
      if (!found.empty()) rank_zero = found.front();
    } else {
      most = std::max(most, ThreadsOf(rank_zero));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  job.join();
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  std::string manifest;
  ASSERT_TRUE(files::ReadTestFile(Path("tree/payload.json"), &manifest));
  EXPECT_EQ(manifest, reference);
  // Seen while it walked: more than its main thread and the library's.
  EXPECT_GT(most, kJobs) << most << " threads seen";
  // The workers, the lane threads, the main thread and the one that talks
  // to the ranks, and room for the library's: well below the 88 lanes.
  EXPECT_LE(most, kJobs + (kJobs + 3) + 2 + 8) << most << " threads seen";
}

}  // namespace
