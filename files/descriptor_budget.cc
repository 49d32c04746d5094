/*
 * Fits the number of reading threads to the free descriptors first, then derives each chain's
 * directory bound from that number.
 */
#include "files/descriptor_budget.h"

#include <algorithm>

namespace files {

bool ShareDescriptors(size_t free, unsigned threads_wanted, DescriptorShare* out) {
  if (free < kFewestFreeDescriptors) return false;
  const size_t usable = free - kDescriptorsSpared;
  const size_t fit = usable / kDescriptorsPerThread;
  DescriptorShare share;
  share.threads = static_cast<unsigned>(std::clamp<size_t>(fit, 1, std::max(threads_wanted, 1u)));
  const auto bound = [](size_t descriptors) {
    // Cannot wrap: threads never exceeds fit, so each share is at least kDescriptorsPerThread.
    return std::clamp<size_t>(descriptors - kDescriptorsPerOpen, kFewestHeldDirectories,
                              kMostHeldDirectories);
  };
  // With 20 free and 8 wanted, 18 are usable: 3 threads, each bounded to 18 / 3 - 3 = 3.
  share.shared_bound = bound(usable / share.threads);
  share.own_bound = bound(usable);
  *out = share;
  return true;
}

}  // namespace files
