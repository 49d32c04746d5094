// The number of threads a run and a check read and hash on when -j does
// not say: one per processor the process may run on, and no more than the
// CPU quota of its control group allows where one is set. A quota is time
// on the processors per period; "150000 100000" is a processor and a half,
// which two threads use in full, so it is rounded up.
//
// The arithmetic is pure and apart (ThreadsWithin); reading the affinity
// mask and the quota from the kernel is thread_count_linux.cc's.
#ifndef CLI_THREAD_COUNT_H_
#define CLI_THREAD_COUNT_H_

#include <string_view>

namespace payload {

// The threads for `allowed_processors` (the processors of the affinity
// mask; 0 when it could not be read) under the quota `cpu_max`, the text
// of a cgroup's cpu.max ("QUOTA PERIOD", QUOTA "max" for none; empty when
// there is no such file). Never fewer than 1 nor more than kMaxJobs. A
// text that is not of that form sets no limit. Pure.
unsigned ThreadsWithin(unsigned allowed_processors, std::string_view cpu_max);

// ThreadsWithin for this process: its affinity mask and the cpu.max of its
// own control group (cgroup v2).
unsigned ThreadsForThisProcess();

}  // namespace payload

#endif  // CLI_THREAD_COUNT_H_
