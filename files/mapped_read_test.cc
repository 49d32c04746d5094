// Mapped reading: whole files read from windows of a mapping, cut short
// under them by the consumer itself, by another thread or process, and the
// SIGBUS guard that absorbs only a fault in the faulting thread's own
// window.
#include "files/mapped_read.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include "files/file_ops.h"
#include "files/scoped_temp_dir.h"

namespace files {
namespace {

// Seconds after which a child that should have returned at once counts as
// blocked.
constexpr unsigned kPromptSeconds = 10;

class MappedReadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()) << "no temporary directory"; }
  ScopedTempDir temp_;
};

constexpr size_t kMiB = 1 << 20;
constexpr size_t kCutFileBytes = 12 * kMiB + 5;

// A consumer that keeps the bytes and may cut the file it reads: after the
// chunk numbered `cut_at_chunk` (from 1) it truncates `name` to `cut_to`.
// It counts the calls that returned, so a test can see that none was left.
struct CuttingConsumer {
  CuttingConsumer(const char* name, int cut_at_chunk, off_t cut_to)
      : name(name), cut_at_chunk(cut_at_chunk), cut_to(cut_to) {}

  const char* name;
  int cut_at_chunk;
  off_t cut_to;
  std::string kept;
  int calls_returned = 0;
  bool cut = false;

  void Consume(const char* data, size_t size) {
    kept.append(data, size);
    if (calls_returned + 1 == cut_at_chunk) cut = truncate(name, cut_to) == 0;
    ++calls_returned;
  }
};

// The file is cut from the consumer itself, so where the cut lands against
// the windows is known and the fault (or its absence) is certain. A mapped
// read must then fail with EIO after the guard absorbed one fault; a read
// of copies, or a cut that no mapped byte meets, takes no fault and fails
// all the same: whichever the source, a file cut short fails its read.
TEST_F(MappedReadTest, ReadFileChunksFailsCleanlyOnAFileCutShortWhileMapped) {
  const std::string contents = PatternBytes(kCutFileBytes);
  constexpr int kWindowChunks = (4 << 20) / kReadChunkBytes;
  struct Case {
    const char* name;
    ChunkSource source;
    int cut_at_chunk;
    off_t cut_to;
    bool whole;
    uint64_t faults;
  };
  constexpr Case kCases[] = {
      {"copies, cut ahead of the read", ChunkSource::kCopiesOnly, 1, 100 << 10, false, 0},
      {"cut inside the first window", ChunkSource::kMappingAllowed, 1, 100 << 10, false, 1},
      {"cut inside the second window", ChunkSource::kMappingAllowed, 1, (5 << 20) + 3, false, 1},
      // The second window is mapped after the cut, wholly past the end.
      {"cut between windows", ChunkSource::kMappingAllowed, kWindowChunks, 4 << 20, false, 1},
      // Inside the last mapped page the lost bytes read as zeros instead
      // of faulting, and must not pass for the file's.
      {"copies, cut in the last page", ChunkSource::kCopiesOnly, 1, kCutFileBytes - 2, false, 0},
      {"cut in the last page", ChunkSource::kMappingAllowed, 1, kCutFileBytes - 2, false, 0},
      {"copies, grown", ChunkSource::kCopiesOnly, 1, kCutFileBytes + 7, true, 0},
      {"grown", ChunkSource::kMappingAllowed, 1, kCutFileBytes + 7, true, 0},
  };
  ASSERT_TRUE(InstallMappedReadGuard());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("f", contents));
    CuttingConsumer consumer{"f", c.cut_at_chunk, c.cut_to};
    const uint64_t faults_before = AbsorbedBusFaultsForTesting();
    ReadReport report;
    errno = 0;
    EXPECT_EQ(ReadFileChunks(
                  FsPath("f"), SIZE_MAX, c.source,
                  [&](const char* data, size_t size) { consumer.Consume(data, size); }, &report),
              c.whole);
    if (!c.whole) {
      EXPECT_EQ(errno, EIO) << strerror(errno);
    }
    EXPECT_EQ(AbsorbedBusFaultsForTesting() - faults_before, c.faults);
    ASSERT_TRUE(consumer.cut);
    EXPECT_EQ(report.bytes_read, consumer.kept.size());
    EXPECT_TRUE(report.changed_while_read);
    std::string expected = contents;
    expected.resize(static_cast<size_t>(c.cut_to), '\0');
    if (c.whole) {
      EXPECT_EQ(consumer.kept.size(), expected.size());
    }
    // A failed read may have handed on bytes past the new end (zeros)
    // before the cut showed; those before it are the file's.
    const size_t within = std::min(consumer.kept.size(), expected.size());
    EXPECT_TRUE(consumer.kept.compare(0, within, expected, 0, within) == 0);
    EXPECT_TRUE(std::all_of(consumer.kept.begin() + static_cast<ptrdiff_t>(within),
                            consumer.kept.end(), [](char byte) { return byte == '\0'; }));
  }
}

// A consumer may hold a lock and own memory while it touches the bytes:
// when the file is cut under it, every call still returns, so the lock is
// free and the memory released afterwards (LeakSanitizer watches the
// latter in the sanitizer build). A mapped read that the consumer starts
// meanwhile on the same thread reads copies, and leaves the outer window
// guarded.
TEST_F(MappedReadTest, ACutUnderAMappingLeavesNoCallOfTheConsumerUnfinished) {
  ASSERT_TRUE(WriteTestFile("f", PatternBytes(kCutFileBytes)));
  const std::string inner_contents = PatternBytes(2 * kMiB + 1);
  ASSERT_TRUE(WriteTestFile("inner", inner_contents));
  std::mutex lock;
  int calls_begun = 0;
  int calls_returned = 0;
  char last_byte = 1;
  bool inner_whole = false;
  std::string inner;
  const uint64_t faults_before = AbsorbedBusFaultsForTesting();
  EXPECT_FALSE(ReadFileChunks(
      FsPath("f"), SIZE_MAX, ChunkSource::kMappingAllowed,
      [&](const char* data, size_t size) {
        ++calls_begun;
        if (calls_begun == 1) {
          inner_whole = ReadFileChunks(
              FsPath("inner"), SIZE_MAX, ChunkSource::kMappingAllowed,
              [&](const char* bytes, size_t count) { inner.append(bytes, count); }, nullptr);
          ASSERT_EQ(truncate("f", 100 << 10), 0);
        }
        const std::lock_guard<std::mutex> held(lock);
        const std::vector<char> copy(data, data + size);
        last_byte = copy.back();
        ++calls_returned;
      },
      nullptr));
  EXPECT_EQ(errno, EIO) << strerror(errno);
  EXPECT_EQ(AbsorbedBusFaultsForTesting() - faults_before, 1u);
  EXPECT_EQ(calls_returned, calls_begun);
  EXPECT_EQ(last_byte, '\0') << "the last chunk was not cut";
  EXPECT_TRUE(inner_whole);
  EXPECT_TRUE(inner == inner_contents);
  ASSERT_TRUE(lock.try_lock()) << "the consumer's lock is still held";
  lock.unlock();
}

// Reads on several threads at once, each of a file of its own, half of
// them cut from their consumer: each thread's fault is absorbed on that
// thread and fails only that read; the others are read whole. Run under
// ThreadSanitizer too.
TEST_F(MappedReadTest, ReadsOnSeveralThreadsAtOnceFailOnlyWhereCut) {
  constexpr int kThreads = 8;
  constexpr size_t kSize = 6 * kMiB + 5;
  const std::string contents = PatternBytes(kSize);
  std::vector<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    names.push_back(std::to_string(i) + ".bin");
    ASSERT_TRUE(WriteTestFile(names.back(), contents));
  }
  struct Outcome {
    bool whole = false;
    int error = 0;
    uint64_t faults = 0;
    bool cut = false;
    bool bytes_match = false;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&, i] {
      const bool cuts = i % 2 == 0;
      CuttingConsumer consumer{names[static_cast<size_t>(i)].c_str(), cuts ? 2 : 0, 100 << 10};
      const uint64_t before = AbsorbedBusFaultsForTesting();
      Outcome& outcome = outcomes[static_cast<size_t>(i)];
      errno = 0;
      outcome.whole = ReadFileChunks(
          FsPath(names[static_cast<size_t>(i)]), SIZE_MAX, ChunkSource::kMappingAllowed,
          [&](const char* data, size_t size) { consumer.Consume(data, size); }, nullptr);
      outcome.error = errno;
      outcome.faults = AbsorbedBusFaultsForTesting() - before;
      outcome.cut = consumer.cut;
      outcome.bytes_match = consumer.kept == contents;
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const Outcome& outcome = outcomes[static_cast<size_t>(i)];
    const bool cuts = i % 2 == 0;
    EXPECT_EQ(outcome.cut, cuts);
    EXPECT_EQ(outcome.whole, !cuts);
    EXPECT_EQ(outcome.faults, cuts ? 1u : 0u);
    if (cuts) {
      EXPECT_EQ(outcome.error, EIO) << strerror(outcome.error);
    } else {
      EXPECT_TRUE(outcome.bytes_match);
    }
  }
}

// Kills its child process, and waits for it, on every way out of a test.
class ScopedChild {
 public:
  explicit ScopedChild(pid_t pid) : pid_(pid) {}
  ScopedChild(const ScopedChild&) = delete;
  ScopedChild& operator=(const ScopedChild&) = delete;
  ~ScopedChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Another process cuts and restores the file as fast as it can while
// several threads read it again and again: cuts then land anywhere, also
// inside the mapping of a window. Every read must end, whole or failed
// with EIO, and the process must live on.
TEST_F(MappedReadTest, ReadingAFileCutAndRestoredMeanwhileNeverCrashes) {
  constexpr off_t kSize = (6 << 20) + 5;
  ASSERT_TRUE(WriteTestFile("f", PatternBytes(kSize)));
  const pid_t parent = getpid();
  const ScopedChild cutter(fork());
  ASSERT_GE(cutter.pid(), 0) << strerror(errno);
  if (cutter.pid() == 0) {
    // Gone with the test process, even when that dies by a signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int fd = open("f", O_WRONLY);
    for (off_t size = 0;; size = (size + (1 << 20) + 4095) % (kSize + 1)) {
      if (ftruncate(fd, size) != 0 || ftruncate(fd, kSize) != 0) _exit(1);
    }
  }
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&failures, i] {
      std::string& failure = failures[static_cast<size_t>(i)];
      for (int round = 0; round < 50 && failure.empty(); ++round) {
        uint64_t sum = 0;
        ReadReport report;
        errno = 0;
        const bool whole = ReadFileChunks(
            FsPath("f"), SIZE_MAX, ChunkSource::kMappingAllowed,
            [&](const char* data, size_t size) {
              for (size_t at = 0; at < size; at += 4096)
                sum += static_cast<unsigned char>(data[at]);
            },
            &report);
        if (report.bytes_read > static_cast<uint64_t>(kSize)) failure = "more than the file held";
        if (!whole && errno != EIO) failure = std::string("failed with ") + strerror(errno);
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[static_cast<size_t>(i)], "") << i;
}

// Another SIGBUS action set after the guard turns mapping off: the same cut
// then meets copies, which come up short without a fault; the guard set
// back guards again, and the fault is absorbed. The read fails either way.
TEST_F(MappedReadTest, MappingWaitsForTheGuardToBeTheSigbusAction) {
  ASSERT_TRUE(InstallMappedReadGuard());
  struct sigaction guard;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &guard), 0);
  struct sigaction other = {};
  other.sa_handler = SIG_DFL;
  sigemptyset(&other.sa_mask);
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "action replaced" : "guard set back");
    ASSERT_EQ(sigaction(SIGBUS, replaced ? &other : &guard, nullptr), 0);
    ASSERT_TRUE(WriteTestFile("f", PatternBytes(kCutFileBytes)));
    CuttingConsumer consumer{"f", 1, 100 << 10};
    const uint64_t faults_before = AbsorbedBusFaultsForTesting();
    errno = 0;
    EXPECT_FALSE(ReadFileChunks(
        FsPath("f"), SIZE_MAX, ChunkSource::kMappingAllowed,
        [&](const char* data, size_t size) { consumer.Consume(data, size); }, nullptr));
    EXPECT_EQ(errno, EIO) << strerror(errno);
    EXPECT_EQ(AbsorbedBusFaultsForTesting() - faults_before, replaced ? 0u : 1u);
  }
}

// Maps `name` (at least one page long) and cuts it to nothing, so that
// touching the mapping faults; null when that cannot be set up.
const volatile char* MapAndCut(const char* name) {
  const int fd = open(name, O_RDWR);
  if (fd < 0) return nullptr;
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  const bool cut = ftruncate(fd, 0) == 0;
  close(fd);
  return mapped == MAP_FAILED || !cut ? nullptr : static_cast<const volatile char*>(mapped);
}

// Any SIGBUS that is not a fault in the window its own thread is reading
// ends the process with the default action, as with no guard at all,
// whether it comes before, during or after mapped reads, and on whichever
// thread: it is neither absorbed, nor resumed on another thread's read,
// nor left to fault again forever (the alarm turns a hang into SIGALRM).
TEST(MappedReadGuardDeathTest, EverySigbusNotOfAThreadsOwnWindowEndsTheProcess) {
  // The test process has no other thread when each child is forked; the
  // child makes its own files, since it cuts them.
  ScopedTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string contents = PatternBytes(kCutFileBytes);
  // Mapped reads on two threads at once, so that any state they leave
  // behind is there when the SIGBUS comes.
  const auto read_on_two_threads = [] {
    const auto read = [] {
      ReadFileChunks(
          FsPath("f"), SIZE_MAX, ChunkSource::kMappingAllowed, [](const char*, size_t) {}, nullptr);
    };
    std::thread first(read);
    std::thread second(read);
    first.join();
    second.join();
  };
  enum class When { kAfterReads, kInTheConsumer };
  enum class How { kRaised, kFaultElsewhere, kFaultOnAnotherThread };
  struct Case {
    const char* name;
    When when;
    How how;
  };
  constexpr Case kCases[] = {
      {"raised after reads", When::kAfterReads, How::kRaised},
      {"a fault outside any window after reads", When::kAfterReads, How::kFaultElsewhere},
      {"raised by the consumer", When::kInTheConsumer, How::kRaised},
      {"a fault outside the window by the consumer", When::kInTheConsumer, How::kFaultElsewhere},
      {"a fault in the window on another thread", When::kInTheConsumer, How::kFaultOnAnotherThread},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bring_sigbus = [&c](const char* data, size_t size) {
      switch (c.how) {
        case How::kRaised:
          raise(SIGBUS);
          break;
        case How::kFaultElsewhere: {
          const volatile char* lost = MapAndCut("other");
          if (lost != nullptr) std::printf("%d\n", lost[0]);
          break;
        }
        case How::kFaultOnAnotherThread: {
          if (truncate("f", 0) != 0) break;
          std::thread copier([data, size] {
            std::vector<char> copy(data, data + size);
            std::printf("%d\n", copy[size - 1]);
          });
          copier.join();
          break;
        }
      }
      std::fprintf(stderr, "survived the SIGBUS\n");
    };
    EXPECT_EXIT(
        {
          alarm(kPromptSeconds);
          if (!WriteTestFile("f", contents) || !WriteTestFile("other", PatternBytes(4096)) ||
              !InstallMappedReadGuard()) {
            _exit(2);
          }
          read_on_two_threads();
          if (c.when == When::kAfterReads) {
            bring_sigbus(nullptr, 0);
          } else {
            ReadFileChunks(
                FsPath("f"), SIZE_MAX, ChunkSource::kMappingAllowed,
                [&](const char* data, size_t size) { bring_sigbus(data, size); }, nullptr);
          }
          std::fprintf(stderr, "returned from the read\n");
          _exit(0);
        },
        testing::KilledBySignal(SIGBUS), "");
  }
}

}  // namespace
}  // namespace files
