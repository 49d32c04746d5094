// On Linux the processors a thread may use are its affinity mask; the
// kernel narrows any mask asked for to the cpuset of the process's control
// group, so asking for every processor gives all that the process may use,
// never more.
#include "mpi/rank_binding.h"

#include <sched.h>

namespace payload {
namespace mpi {

bool WidenBindingFor(unsigned threads) {
  cpu_set_t bound;
  CPU_ZERO(&bound);
  if (sched_getaffinity(0, sizeof bound, &bound) != 0) return false;
  if (static_cast<unsigned>(CPU_COUNT(&bound)) >= threads) return false;
  cpu_set_t every;
  CPU_ZERO(&every);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
  return sched_setaffinity(0, sizeof every, &every) == 0;
}

}  // namespace mpi
}  // namespace payload
