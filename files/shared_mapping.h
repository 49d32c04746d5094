// SharedMapping: one read-only mapping of the whole of a regular file,
// made by whichever of the threads reading parts of it asks first, shared
// by all of them and unmapped once, when they are done. Threads that each
// mapped and unmapped windows of their own would take the process's
// mapping lock for writing, and flush every core's TLB, on every window;
// faults in one shared mapping take that lock only for reading. The bytes
// are read from it with ReadRangeInPlace (files/read_range.h), under the
// SIGBUS guard of files/mapped_read.h. Nothing here reads the file.
#ifndef FILES_SHARED_MAPPING_H_
#define FILES_SHARED_MAPPING_H_

#include <cstdint>
#include <mutex>

namespace files {

// The first `length` bytes of a file, mapped read-only at `data`; nothing
// mapped when `data` is null. A view: it owns nothing.
struct MappedFile {
  const char* data = nullptr;
  uint64_t length = 0;
};

class SharedMapping {
 public:
  SharedMapping() = default;
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping() { Unmap(); }

  // The mapping of the first `length` bytes of the regular file open on
  // `fd`, made at the first call; later calls get the same one whatever
  // they pass, for every reader is to see the same file. Empty when it
  // cannot be made (length 0, no address space): the readers then copy,
  // and it is not tried again. Thread-safe.
  MappedFile Get(int fd, uint64_t length);

  // Unmaps it; Get then maps nothing. REQUIRES: no thread reads it, now or
  // later.
  void Unmap();

 private:
  std::mutex mutex_;
  bool tried_ = false;  // Guarded by mutex_, as is mapped_.
  MappedFile mapped_;
};

}  // namespace files

#endif  // FILES_SHARED_MAPPING_H_
