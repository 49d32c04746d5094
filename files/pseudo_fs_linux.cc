#include "files/pseudo_fs.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "files/path.h"

namespace files {
namespace {

// The kernel header gives configfs no name.
constexpr int64_t kPseudoTypes[] = {
    PROC_SUPER_MAGIC,          SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC,          CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC,
    0x62656570 /* configfs */, BPF_FS_MAGIC,       PSTOREFS_MAGIC,      EFIVARFS_MAGIC,
};

// /proc/self/mountinfo of a system with very many mounts is still far
// below this; one longer is not read.
constexpr size_t kMaxMountInfoBytes = 64 << 20;

bool StatFsRetrying(int fd, struct statfs* info) {
  int result;
  do {
    result = fstatfs(fd, info);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Whether a mount of the device `device` has the type `type` in the text
// of /proc/self/mountinfo, whose lines read
//   id parent major:minor root mount-point options [optional...] - type source super-options
// Mount points are escaped by the kernel (a space is "\040"), so no field
// holds a space, and the optional fields end at a lone "-".
bool MountInfoHasType(std::string_view text, dev_t device, std::string_view type) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The third field is the device.
    size_t field = 0;
    for (int skip = 0; skip < 2 && field != std::string_view::npos; ++skip) {
      field = line.find(' ', field);
      if (field != std::string_view::npos) ++field;
    }
    if (field == std::string_view::npos) continue;
    const size_t field_end = line.find(' ', field);
    if (line.substr(field, field_end - field) != wanted) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const size_t type_start = separator + 3;
    const size_t type_end = line.find(' ', type_start);
    if (line.substr(type_start, type_end - type_start) == type) return true;
  }
  return false;
}

}  // namespace

bool IsKernelPseudoFileSystemType(int64_t type) {
  return std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), type) !=
         std::end(kPseudoTypes);
}

bool IsOnKernelPseudoFileSystem(int fd) {
  struct statfs info;
  return StatFsRetrying(fd, &info) && IsKernelPseudoFileSystemType(static_cast<int64_t>(info.f_type));
}

bool IsOnDeviceFileSystem(int fd) {
  struct statfs info;
  struct stat status;
  if (!StatFsRetrying(fd, &info) || static_cast<int64_t>(info.f_type) != TMPFS_MAGIC ||
      fstat(fd, &status) != 0) {
    return false;
  }
  // What is mounted at /dev: it lies on a file system other than the
  // root's, and this file is on that one.
  struct stat dev;
  struct stat root;
  if (stat("/dev", &dev) == 0 && stat("/", &root) == 0 && dev.st_dev != root.st_dev &&
      dev.st_dev == status.st_dev) {
    return true;
  }
  std::string mounts;
  return ReadFileUpTo(FsPath("/proc/self/mountinfo"), &mounts, kMaxMountInfoBytes) &&
         MountInfoHasType(mounts, status.st_dev, "devtmpfs");
}

bool IsOnSystemFileSystem(int fd) {
  return IsOnKernelPseudoFileSystem(fd) || IsOnDeviceFileSystem(fd);
}

}  // namespace files
