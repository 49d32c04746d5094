// On Linux the kernel names a process's tracer in /proc/self/status, on the
// line "TracerPid:\t<pid>"; 0 means not traced. Read with plain system calls:
// this runs on the way to a FATAL ending and must not depend on much.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logging/debugger.h"

namespace logging {
namespace {

constexpr char kTracerField[] = "\nTracerPid:";

// The status file is small (a few KiB); reads until the end or an error.
bool ReadStatus(std::string* text) {
  int fd;
  do {
    fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

}  // namespace

bool QueryDebuggerAttached() {
  std::string status = "\n";  // so the first line matches like the others
  if (!ReadStatus(&status)) return false;
  size_t at = status.find(kTracerField);
  if (at == std::string::npos) return false;
  at += sizeof kTracerField - 1;
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  // Any digit other than a lone 0 names a tracer.
  bool traced = false;
  for (; at < status.size() && status[at] >= '0' && status[at] <= '9'; ++at) {
    if (status[at] != '0') traced = true;
  }
  return traced;
}

}  // namespace logging
