// The affinity mask is asked of the scheduler; the quota is read from the
// cgroup v2 file system: /proc/self/cgroup names the process's own group
// on its line "0::PATH", whose cpu.max lies at /sys/fs/cgroup/PATH. Under
// cgroup v1 alone, or with the files out of reach, there is no quota to
// read and the mask alone counts.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "cli/thread_count.h"

namespace payload {
namespace {

// The files read here are a few lines; anything longer is not theirs.
constexpr size_t kMostBytes = 64 * 1024;

// The text of the file at `path`, up to kMostBytes; empty when it cannot
// be read.
std::string SmallFileText(const std::string& path) {
  std::string text;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return text;
  char buffer[4096];
  while (text.size() < kMostBytes) {
    const ssize_t count = read(descriptor, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  close(descriptor);
  return text;
}

// The processors of the affinity mask; 0 when it cannot be read. The mask
// is asked for in larger sets while the kernel's is larger than the set.
unsigned AllowedProcessors() {
  for (int processors = CPU_SETSIZE; processors <= (1 << 16); processors *= 2) {
    cpu_set_t* const allowed = CPU_ALLOC(processors);
    if (allowed == nullptr) return 0;
    const size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, allowed);
    const bool read = sched_getaffinity(0, size, allowed) == 0;
    const int failure = errno;
    const int count = read ? CPU_COUNT_S(size, allowed) : 0;
    CPU_FREE(allowed);
    if (read) return static_cast<unsigned>(count);
    if (failure != EINVAL) return 0;
  }
  return 0;
}

// The cpu.max text of the process's own cgroup; empty when there is none.
std::string OwnCpuMax() {
  const std::string groups = SmallFileText("/proc/self/cgroup");
  constexpr std::string_view kUnified = "0::";
  size_t line = 0;
  while (line < groups.size()) {
    size_t end = groups.find('\n', line);
    if (end == std::string::npos) end = groups.size();
    if (groups.compare(line, kUnified.size(), kUnified) == 0) {
      const std::string path = groups.substr(line + kUnified.size(), end - line - kUnified.size());
      if (path.empty() || path[0] != '/') return std::string();
      return SmallFileText("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    }
    line = end + 1;
  }
  return std::string();
}

}  // namespace

unsigned ThreadsForThisProcess() { return ThreadsWithin(AllowedProcessors(), OwnCpuMax()); }

}  // namespace payload
