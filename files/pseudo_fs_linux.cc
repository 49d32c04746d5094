#include "files/pseudo_fs.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <iterator>

namespace files {
namespace {

// The kernel header gives configfs no name.
constexpr int64_t kPseudoTypes[] = {
    PROC_SUPER_MAGIC,          SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC,          CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC,
    0x62656570 /* configfs */, BPF_FS_MAGIC,       PSTOREFS_MAGIC,      EFIVARFS_MAGIC,
};

}  // namespace

bool IsKernelPseudoFileSystemType(int64_t type) {
  return std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), type) !=
         std::end(kPseudoTypes);
}

bool IsOnKernelPseudoFileSystem(int fd) {
  struct statfs info;
  int result;
  do {
    result = fstatfs(fd, &info);
  } while (result != 0 && errno == EINTR);
  return result == 0 && IsKernelPseudoFileSystemType(static_cast<int64_t>(info.f_type));
}

}  // namespace files
