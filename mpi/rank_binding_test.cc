// A rank bound to fewer processors than its threads is let run on all it
// may use; one bound to enough keeps its binding.
#include "mpi/rank_binding.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace payload {
namespace mpi {
namespace {

int CpusOf(const cpu_set_t& set) { return CPU_COUNT(&set); }

cpu_set_t Current() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// Binds the calling thread to the first processor it may use.
cpu_set_t BindToOne() {
  const cpu_set_t allowed = Current();
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  return one;
}

TEST(RankBindingTest, ThreadsBeyondTheBoundProcessorsWidenIt) {
  // On a thread of its own, so that the test's binding stays there.
  std::thread([] {
    const int allowed = CpusOf(Current());
    if (allowed < 2) GTEST_SKIP() << "one processor: nothing to widen to";
    const cpu_set_t one = BindToOne();
    EXPECT_FALSE(WidenBindingFor(1));
    cpu_set_t now = Current();
    EXPECT_TRUE(CPU_EQUAL(&now, &one));
    EXPECT_TRUE(WidenBindingFor(2));
    EXPECT_EQ(CpusOf(Current()), allowed);
    // Threads started after inherit it.
    int seen = 0;
    std::thread([&seen] { seen = CpusOf(Current()); }).join();
    EXPECT_EQ(seen, allowed);
    EXPECT_FALSE(WidenBindingFor(static_cast<unsigned>(allowed)));
  }).join();
}

}  // namespace
}  // namespace mpi
}  // namespace payload
