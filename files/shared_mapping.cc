// Get maps without MAP_POPULATE: filling the page tables of a whole large
// file in one call would leave every reader waiting for the one that asked
// first; faulting the pages in from each reader's own part, in parallel,
// measured no slower than populating on one 2 GiB file at 14 threads
// (bench/read_paths_bench.cc has both, to measure it again).
#include "files/shared_mapping.h"

#include <sys/mman.h>

namespace files {

MappedFile SharedMapping::Get(int fd, uint64_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (tried_) return mapped_;
  tried_ = true;
  if (length == 0) return mapped_;
  void* data = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data != MAP_FAILED) mapped_ = MappedFile{static_cast<const char*>(data), length};
  return mapped_;
}

void SharedMapping::Unmap() {
  std::lock_guard<std::mutex> hold(mutex_);
  tried_ = true;
  if (mapped_.data == nullptr) return;
  munmap(const_cast<char*>(mapped_.data), static_cast<size_t>(mapped_.length));
  mapped_ = MappedFile();
}

}  // namespace files
