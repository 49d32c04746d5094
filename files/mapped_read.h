// Mapped reading: handing on a file's bytes straight from windows of a
// read-only mapping of it, or from a mapping of the whole file made once
// and shared (files/shared_mapping.h), and the SIGBUS guard that keeps a
// file cut short under a window from killing the process. The read loop of
// files/read_range.h decides when to map; this is how.
//
// A mapped file cut short faults (SIGBUS) where a consumer touches a byte
// it lost. The guard absorbs such a fault on the thread that is handing on
// that window, puts zero pages in place of the lost bytes, and the read then
// fails with EIO. Any other SIGBUS ends the process as it would without the
// guard.
#ifndef FILES_MAPPED_READ_H_
#define FILES_MAPPED_READ_H_

#include <cstdint>

#include "files/read_sink.h"

namespace files {

// Runs of at least this many bytes, starting on a page, are worth mapping;
// for shorter ones the calls weigh more than the copy they spare.
inline constexpr uint64_t kMapThresholdBytes = 1 << 20;

// Makes the SIGBUS guard of mapped reads this process's SIGBUS action, once;
// later calls change nothing. Returns whether the guard is in place. The
// first read that may map calls it, but a program that starts threads
// should call it before, so that the action is set while one thread runs.
// The guard takes SIGBUS for the whole process, replacing whatever action
// was set (none is chained to): a fault in a window that the faulting
// thread is reading in place is absorbed, and any other SIGBUS, raised or
// from a fault, ends the process with the default action, as it would with
// no guard. Whoever sets another SIGBUS action afterwards turns mapping
// off: reads then check the action and copy.
bool InstallMappedReadGuard();

// Hands on the bytes of the regular file `fd` from offset *handed_on (a
// multiple of the page size) up to `end` straight from windows of a mapping
// of it, in runs of at most kReadChunkBytes, adding each run to *handed_on.
// Returns false with errno EIO when the file was cut short under a window:
// the run in which that showed has been handed on, the lost bytes as
// zeros, and none after it. Returns true, possibly short of `end`, when a
// window cannot be mapped, the guard is not the SIGBUS action, or the
// calling thread is handing on a window already (a consumer that reads
// another file meanwhile): the caller reads on from *handed_on by copies.
bool ReadMapped(int fd, uint64_t end, ReadSink* sink, uint64_t* handed_on);

// As ReadMapped, but from `mapping`, a read-only mapping of the whole file
// from its offset 0 that covers `end`, which another made and keeps: no
// window is mapped or unmapped here, so any number of threads may read
// their parts of one mapping at once without taking the process's mapping
// lock for writing. *handed_on must be a multiple of the page size. The
// guard covers the run being handed on (at most one window of it at a
// time); a fault there puts zero pages over the rest of that window, which
// is why threads reading one mapping at once must read parts that share no
// page. Returns as ReadMapped does: false with EIO when the file was cut
// short under the run; true, possibly short of `end`, when the guard is not
// the SIGBUS action or the calling thread is handing on a window already.
bool ReadInPlace(const char* mapping, uint64_t end, ReadSink* sink, uint64_t* handed_on);

// How many faults in its mapped windows the guard has absorbed on the
// calling thread since it started: tests tell from it that the fault path
// was taken.
uint64_t AbsorbedBusFaultsForTesting();

}  // namespace files

#endif  // FILES_MAPPED_READ_H_
