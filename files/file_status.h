// Comparing what two fstat calls showed of a file: whether a file read, or
// about to be read, is still the very file that was seen before, unchanged.
// Pure value tests; nothing here touches the disk.
#ifndef FILES_FILE_STATUS_H_
#define FILES_FILE_STATUS_H_

#include <sys/stat.h>
#include <time.h>

namespace files {

// Whether two timestamps are equal to the nanosecond.
bool SameTime(const struct timespec& a, const struct timespec& b);

// Whether `before` and `after` show the same regular file (device and
// inode) with the same size, modification time and change time: the file
// is the one seen before and nothing has written to it, truncated it or
// changed its status since, as far as the file system tells. False when
// either is not a regular file.
bool SameUnchangedFile(const struct stat& before, const struct stat& after);

}  // namespace files

#endif  // FILES_FILE_STATUS_H_
