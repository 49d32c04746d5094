// End-to-end runs of the built tool while its tree is changed under it by
// an attacker who wants it to record what lies outside: a directory
// swapped for a link to /proc/self once the walk is over and the reading
// has begun, and a link flipped between a directory outside the tree and
// /proc/self for the whole run. Every directory the tool opens must be the
// one it listed, so neither may lead it out of the tree, on one thread or
// on eight; each scenario shows that its attack really happened while the
// tool ran.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/child_process_test_util.h"
#include "tests/run_harness.h"

extern char** environ;

namespace {

using run_harness::RunOptions;
using run_harness::RunResult;

constexpr char kReadError[] = "Could not read ";

// The records of a manifest as (path as JSON text, root text); false when
// the text is not a manifest as the tool writes it.
bool ManifestRecords(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* records) {
  const std::string head = "{\"block_size\":4096,\"files\":[";
  const std::string tail = "],\"format\":\"treehash\",\"hash_block_size\":4096}";
  if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string body = text.substr(head.size(), text.size() - head.size() - tail.size());
  const std::string open = "{\"path\":\"";
  const std::string middle = "\",\"root_hash\":\"";
  constexpr size_t kRootText = 43;
  size_t at = 0;
  while (at < body.size()) {
    if (at > 0 && body[at++] != ',') return false;
    if (body.compare(at, open.size(), open) != 0) return false;
    const size_t path_end = body.find(middle, at + open.size());
    if (path_end == std::string::npos) return false;
    const size_t root_at = path_end + middle.size();
    if (body.compare(root_at + kRootText, 2, "\"}") != 0) return false;
    records->emplace_back(body.substr(at + open.size(), path_end - at - open.size()),
                          body.substr(root_at, kRootText));
    at = root_at + kRootText + 2;
  }
  return true;
}

std::string RootText(const std::string& contents) {
  return run_harness::ReferenceRootText(run_harness::ReferenceTreeRoot(contents));
}

// What the tool would read as /proc/self/environ: the environment the
// harness hands it, which is this process's own.
std::string EnvironmentBlock() {
  std::string block;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    block += *entry;
    block += '\0';
  }
  return block;
}

// Watches a directory on a thread of its own: on the first open of `name`
// in it, calls `swap`, then notes whether `name` is closed after that, so
// that the swap is known to have happened while the tool held it open.
class SwapOnOpen {
 public:
  SwapOnOpen(const std::string& directory, std::string name, std::function<void()> swap)
      : name_(std::move(name)), swap_(std::move(swap)) {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || pipe2(stop_, O_CLOEXEC) != 0 ||
        inotify_add_watch(watch_, directory.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      return;
    }
    thread_ = std::thread([this] { Watch(); });
  }
  ~SwapOnOpen() {
    Stop();
    for (int fd : {watch_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  SwapOnOpen(const SwapOnOpen&) = delete;
  SwapOnOpen& operator=(const SwapOnOpen&) = delete;

  bool watching() const { return thread_.joinable(); }
  // Handles the events still queued, then stops the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    if (write(stop_[1], &byte, 1) != 1) perror("SwapOnOpen: cannot stop the watch");
    thread_.join();
  }
  bool swapped() const { return swapped_; }
  bool closed_after_swap() const { return closed_after_swap_; }

 private:
  void Watch() {
    for (bool stopping = false;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, stopping ? 0 : -1) < 0) continue;
      if (fds[1].revents != 0) stopping = true;
      alignas(inotify_event) char buffer[65536];
      const ssize_t count = read(watch_, buffer, sizeof buffer);
      if (count <= 0) {
        if (stopping) return;
        continue;
      }
      for (ssize_t at = 0; at < count;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.len > 0 && name_ == buffer + at + sizeof event) {
          if ((event.mask & IN_OPEN) != 0 && !swapped_) {
            swap_();
            swapped_ = true;
          } else if ((event.mask & IN_CLOSE_NOWRITE) != 0 && swapped_) {
            closed_after_swap_ = true;
          }
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

  const std::string name_;
  const std::function<void()> swap_;
  int watch_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> swapped_{false};
  std::atomic<bool> closed_after_swap_{false};
  std::thread thread_;
};

class WalkSwapTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty()) << "no temporary directory";
    ASSERT_FALSE(outside_.path().empty()) << "no temporary directory";
  }

  // A run of the tool in the tree on `jobs` threads, its manifest outside
  // it; the run is killed if it has not ended after two minutes.
  RunResult Run(unsigned jobs) {
    unlink(Manifest().c_str());
    RunOptions options;
    options.arguments = {"-j", std::to_string(jobs), "-m", Manifest()};
    options.timeout_seconds = 120;
    RunResult result = run_harness::RunTool(PAYLOAD_BINARY, tree_.path(), options);
    EXPECT_TRUE(result.started) << "could not start " << PAYLOAD_BINARY;
    EXPECT_FALSE(result.timed_out) << "the run did not end";
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.standard_output, "");
    return result;
  }
  std::string Manifest() const { return outside_.Abs("payload.json"); }

  // The messages of a run; every line must carry the log prefix.
  static std::vector<std::string> Messages(const RunResult& result) {
    std::vector<std::string> messages;
    for (const auto& entry : run_harness::ParseLogLines(result.standard_error)) {
      EXPECT_NE(entry.severity, "unparsed") << "not a log line: " << entry.message;
      messages.push_back(entry.message);
    }
    return messages;
  }

  std::string Walked(const std::string& relative) const { return tree_.Abs("./") + relative; }

  run_harness::TempTree tree_;
  run_harness::TempTree outside_;  // holds the manifest and, where used, a directory to flip to
};

// Once the tool opens a_big, which it reads before z/environ, z is renamed
// away and a link z -> /proc/self put in its place: z/environ must then be
// recorded with the bytes it held when listed, or not at all.
TEST_F(WalkSwapTest, DirectorySwappedAfterTheWalkIsNotEntered) {
  // Written data, not a hole, so that reading it takes a while; in the page
  // cache, so that the time is the hashing's.
  constexpr size_t kBigBytes = size_t{256} << 20;
  const std::string chunk = files::PatternBytes(size_t{4} << 20);
  {
    const int fd = open(tree_.Abs("a_big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t written = 0; written < kBigBytes; written += chunk.size()) {
      ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ASSERT_EQ(close(fd), 0);
  }
  const std::string original = "the environment as it was listed\n";
  ASSERT_TRUE(tree_.WriteFile("z/environ", original));
  const std::string environment_root = RootText(EnvironmentBlock());

  for (unsigned jobs : {1u, 8u}) {
    SCOPED_TRACE("-j " + std::to_string(jobs));
    RunResult result;
    bool swapped = false;
    bool closed_after_swap = false;
    {
      SwapOnOpen watch(tree_.path(), "a_big", [this] {
        if (rename(tree_.Abs("z").c_str(), tree_.Abs("z.away").c_str()) != 0 ||
            symlink("/proc/self", tree_.Abs("z").c_str()) != 0) {
          perror("cannot swap z");
        }
      });
      ASSERT_TRUE(watch.watching());
      result = Run(jobs);
      watch.Stop();
      swapped = watch.swapped();
      closed_after_swap = watch.closed_after_swap();
    }
    // The positive control: the swap happened, while a_big was open.
    EXPECT_TRUE(swapped) << "the tool was not seen to open a_big";
    EXPECT_TRUE(closed_after_swap) << "a_big was not open during the swap";
    EXPECT_EQ(result.exit_status, 1);

    std::string manifest;
    ASSERT_TRUE(files::ReadTestFile(Manifest(), &manifest)) << "no manifest";
    std::vector<std::pair<std::string, std::string>> records;
    ASSERT_TRUE(ManifestRecords(manifest, &records)) << manifest.substr(0, 1000);
    EXPECT_EQ(manifest.find(environment_root), std::string::npos)
        << "the tool's own environment was recorded";
    ASSERT_GE(records.size(), 1u) << manifest;
    EXPECT_EQ(records[0].first, "a_big");
    const std::vector<std::string> messages = Messages(result);
    if (records.size() == 2) {
      EXPECT_EQ(records[1].first, "z/environ");
      EXPECT_EQ(records[1].second, RootText(original));
      EXPECT_EQ(messages, std::vector<std::string>{});
    } else {
      EXPECT_EQ(records.size(), 1u) << manifest.substr(0, 1000);
      // Not recorded: the swapped directory, or the file in it, could not
      // be read.
      ASSERT_EQ(messages.size(), 1u) << result.standard_error.substr(0, 1000);
      EXPECT_TRUE(messages[0] == kReadError + Walked("z") ||
                  messages[0] == kReadError + Walked("z/environ"))
          << messages[0];
    }

    // The tree as it was, for the next case.
    ASSERT_EQ(unlink(tree_.Abs("z").c_str()), 0);
    ASSERT_EQ(rename(tree_.Abs("z.away").c_str(), tree_.Abs("z").c_str()), 0);
  }
}

// 3,000 files beside a link `real` that a child flips between a directory
// outside the tree and /proc/self as fast as it can: the run ends, and it
// records only the files and what the outside directory holds.
TEST_F(WalkSwapTest, LinkFlippedDuringTheWalkIsNotFollowedOutOfTheTree) {
  constexpr int kFiles = 3000;
  std::set<std::string> allowed;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%04d", i);
    ASSERT_TRUE(tree_.WriteFile(name, name));
    allowed.insert(name);
  }
  const std::vector<std::string> outside_files = {"o1", "o2", "o3"};
  std::set<std::string> allowed_messages = {kReadError + Walked("real")};
  for (const std::string& name : outside_files) {
    ASSERT_TRUE(outside_.WriteFile("target/" + name, "outside " + name));
    allowed.insert("real/" + name);
    allowed_messages.insert(kReadError + Walked("real/" + name));
  }
  const std::string target = outside_.Abs("target");
  const std::string link = tree_.Abs("real");
  // The other link waits outside, so that the listing never sees it; each
  // flip exchanges the two in one call, which is as fast as flipping gets.
  const std::string other = outside_.Abs("other");
  ASSERT_TRUE(tree_.MakeLink("real", target));
  ASSERT_TRUE(outside_.MakeLink("other", "/proc/self"));

  // The count of flips lives in memory shared with the child.
  void* shared = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* flips = new (shared) std::atomic<uint64_t>(0);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test, however it ends
    for (;;) {
      if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
        flips->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  files::ScopedChild flipper(pid);
  ASSERT_GT(flipper.pid(), 0) << "fork failed";

  // A few runs at each, since the attack wins a race when it wins.
  for (unsigned jobs : {1u, 1u, 1u, 1u, 8u, 8u, 8u, 8u}) {
    SCOPED_TRACE("-j " + std::to_string(jobs));
    const uint64_t flips_before = flips->load();
    const RunResult result = Run(jobs);
    const uint64_t flips_during = flips->load() - flips_before;
    // The positive control: the link was flipped both ways while the tool ran.
    EXPECT_GE(flips_during, 2u);
    EXPECT_EQ(result.exit_status, 1);

    std::string manifest;
    ASSERT_TRUE(files::ReadTestFile(Manifest(), &manifest)) << "no manifest";
    std::vector<std::pair<std::string, std::string>> records;
    ASSERT_TRUE(ManifestRecords(manifest, &records)) << manifest.substr(0, 1000);
    size_t files_recorded = 0;
    for (const auto& record : records) {
      EXPECT_EQ(allowed.count(record.first), 1u) << "recorded from outside: " << record.first;
      if (record.first[0] == 'f') ++files_recorded;
    }
    EXPECT_EQ(files_recorded, static_cast<size_t>(kFiles));
    const std::vector<std::string> messages = Messages(result);
    for (const std::string& message : messages) {
      EXPECT_EQ(allowed_messages.count(message), 1u) << message;
    }
    EXPECT_LE(messages.size(), allowed_messages.size()) << result.standard_error.substr(0, 1000);
    if (HasFailure()) break;  // one lost race is enough; the next could take minutes
  }
  flipper.Kill();
  munmap(shared, sizeof(std::atomic<uint64_t>));
}

}  // namespace
