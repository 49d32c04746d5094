// Kernel pseudo file systems: the ones whose files are the kernel's state
// rather than stored contents (process tables, device attributes, control
// knobs). Reading them can block, never end, change with every read or act
// on the system, and none of it is data worth a fingerprint, so the walk
// never descends into them and the reader never opens their files.
#ifndef FILES_PSEUDO_FS_H_
#define FILES_PSEUDO_FS_H_

#include <cstdint>

namespace files {

// Whether a file-system type number (statfs f_type) is one of proc, sysfs,
// debugfs, tracefs, securityfs, cgroup, cgroup2, devpts, configfs, bpf,
// pstore or efivarfs.
bool IsKernelPseudoFileSystemType(int64_t type);

// Whether the file open at `fd` (any descriptor, O_PATH ones included)
// lies on such a file system. False when the file system cannot be told.
bool IsOnKernelPseudoFileSystem(int fd);

}  // namespace files

#endif  // FILES_PSEUDO_FS_H_
