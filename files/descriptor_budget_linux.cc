// The count reads /proc/self/fd with getdents64 on a descriptor of its
// own, not with a directory stream, which would take memory and a second
// look at errno; where /proc is missing it asks fcntl for each number.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "files/descriptor_budget.h"
#include "files/open_retrying.h"
#include "files/scoped_fd.h"

namespace files {
namespace {

// Beyond this limit the numbers are not asked for one by one: far more are
// free than any walk holds.
constexpr size_t kMostAskedFor = 1 << 16;

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The open descriptors below `limit`, the one reading them left out; -1
// when /proc/self/fd cannot be read (errno from the open).
long CountInProc(size_t limit) {
  const ScopedFd dir(OpenRetrying("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) return -1;
  long open = 0;
  alignas(LinuxDirent64) char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      size_t number = 0;
      const char* end = entry->d_name + strlen(entry->d_name);
      const auto parsed = std::from_chars(entry->d_name, end, number);
      if (parsed.ec != std::errc() || parsed.ptr != end) continue;  // "." and "..".
      if (number < limit && static_cast<int>(number) != dir.get()) ++open;
    }
  }
  return open;
}

}  // namespace

DescriptorRoom CountDescriptors() {
  DescriptorRoom room;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return room;
  room.limit = static_cast<size_t>(limit.rlim_cur);
  const long open = CountInProc(room.limit);
  if (open >= 0) {
    room.free = room.limit - std::min(room.limit, static_cast<size_t>(open));
    return room;
  }
  // Not even one descriptor to read the count with.
  if (errno == EMFILE || errno == ENFILE) {
    room.free = 0;
    return room;
  }
  const size_t asked = std::min(room.limit, kMostAskedFor);
  size_t in_use = 0;
  for (size_t fd = 0; fd < asked; ++fd) in_use += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  room.free = room.limit - in_use;
  return room;
}

}  // namespace files
