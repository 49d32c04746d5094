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

// Whether the file open at `fd` lies on the file system that holds the
// system's device nodes: a devtmpfs wherever it is mounted (the mount's
// type in /proc/self/mountinfo; statfs gives devtmpfs the number of any
// tmpfs), or whatever is mounted at /dev (the tmpfs that a container
// mounts there). A /dev that is a plain directory of the root file system
// is no such mount, and neither is a tmpfs mounted below it (/dev/shm).
// False when it cannot be told.
bool IsOnDeviceFileSystem(int fd);

// Whether the file open at `fd` lies on a kernel pseudo file system or on
// the devices' one: a place where files are not stored contents, and
// where a file written by this tool could stand in for, or hide, one the
// system relies on (/dev/stdout, /proc/self/fd/1, /sys/...).
bool IsOnSystemFileSystem(int fd);

}  // namespace files

#endif  // FILES_PSEUDO_FS_H_
