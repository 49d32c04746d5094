#include "cli/thread_count.h"

#include <sched.h>

#include "cli/options.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

struct ThreadsCase {
  unsigned allowed_processors;
  const char* cpu_max;
  unsigned threads;
};

TEST(ThreadsWithinTest, TheMaskAndTheQuotaBothBound) {
  const ThreadsCase cases[] = {
      // No cpu.max file: the mask alone.
      {15, "", 15},
      {1, "", 1},
      {4096, "", kMaxJobs},
      // The mask could not be read: one thread, whatever the quota.
      {0, "", 1},
      {0, "400000 100000\n", 1},
      // No quota.
      {15, "max 100000\n", 15},
      {15, "max 100000", 15},
      // Two processors' time.
      {15, "200000 100000\n", 2},
      {1, "200000 100000\n", 1},
      // Rounded up: a processor and a half is used in full by two.
      {15, "150000 100000\n", 2},
      {15, "100001 100000\n", 2},
      {15, "100000 100000\n", 1},
      // Under one processor: still one thread.
      {15, "50000 100000\n", 1},
      {15, "1000 1000000\n", 1},
      {15, "0 100000\n", 1},
      // A quota wider than the mask: the mask.
      {4, "1600000 100000\n", 4},
      // Text not of the form sets no limit.
      {8, "garbage", 8},
      {8, "200000\n", 8},
      {8, "200000 0\n", 8},
      {8, "200000 x\n", 8},
      {8, "-200000 100000\n", 8},
      {8, "2e5 100000\n", 8},
      {8, "200000  100000\n", 8},
      {8, " 200000 100000\n", 8},
      {8, "200000 100000 7\n", 8},
      {8, "99999999999999999999999 100000\n", 8},
  };
  for (const ThreadsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed_processors << " [" << c.cpu_max << "]");
    EXPECT_EQ(ThreadsWithin(c.allowed_processors, c.cpu_max), c.threads);
  }
}

TEST(ThreadsForThisProcessTest, FollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const unsigned processors = static_cast<unsigned>(CPU_COUNT(&allowed));
  const unsigned threads = ThreadsForThisProcess();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, processors);

  // Narrowed to one processor, one thread; restored afterwards.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned narrowed = ThreadsForThisProcess();
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace payload
