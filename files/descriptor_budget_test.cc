#include "files/descriptor_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace files {
namespace {

// The threads and chains that fit what is free: every thread can hold its
// chain and open a file while the others do the same, with the spare left.
TEST(DescriptorBudgetTest, SharesWhatIsFree) {
  struct Case {
    size_t free;
    unsigned wanted;
    bool fits;
    unsigned threads;
    size_t shared_bound;
    size_t own_bound;
  };
  const Case cases[] = {
      {0, 1, false, 0, 0, 0},
      {kFewestFreeDescriptors - 1, 1, false, 0, 0, 0},
      {kFewestFreeDescriptors, 8, true, 1, 2, 2},
      {10, 8, true, 1, 5, 5},
      {20, 8, true, 3, 3, 15},
      {20, 2, true, 2, 6, 15},
      {1018, 8, true, 8, 124, 256},
      {kUnlimitedDescriptors, 64, true, 64, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << " free, " << c.wanted << " wanted");
    DescriptorShare share;
    ASSERT_EQ(ShareDescriptors(c.free, c.wanted, &share), c.fits);
    if (!c.fits) continue;
    EXPECT_EQ(share.threads, c.threads);
    EXPECT_EQ(share.shared_bound, c.shared_bound);
    EXPECT_EQ(share.own_bound, c.own_bound);
    if (c.free != kUnlimitedDescriptors) {
      EXPECT_LE(share.threads * (share.shared_bound + kDescriptorsPerOpen) + kDescriptorsSpared,
                c.free);
    }
  }
}

// Descriptors the process holds, inherited or its own, are not free.
TEST(DescriptorBudgetTest, CountsWhatIsHeld) {
  const DescriptorRoom before = CountDescriptors();
  ASSERT_NE(before.limit, kUnlimitedDescriptors);
  int held[3];
  for (int& fd : held) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const DescriptorRoom during = CountDescriptors();
  for (const int fd : held) close(fd);
  EXPECT_EQ(during.free + 3, before.free);
  EXPECT_EQ(CountDescriptors().free, before.free);
  EXPECT_LT(before.free, before.limit);
}

}  // namespace
}  // namespace files
