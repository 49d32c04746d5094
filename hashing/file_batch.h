// FileBatch: the roots of many small files, hashed together. A small file
// has a few leaves, and hashed on its own it leaves most lanes of a
// multi-buffer engine idle; here the bytes of file after file are kept
// side by side until they make a batch, and then every leaf of every file
// is hashed in one call, and every node over a file's leaves in another.
// The roots are those ReduceTreeHash(HashBlocks(bytes, kBlockSize),
// kTreeFanOut) gives each file alone.
//
// One file is added at a time: Begin, its bytes, then End (its root is
// owed) or Abandon (it failed to read: its bytes are dropped, the files
// before it are kept). Flush hands every owed root to the caller.
#ifndef HASHING_FILE_BATCH_H_
#define HASHING_FILE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hashing/tree_hash.h"

namespace payload {

class FileBatch {
 public:
  // Bytes of file data held at most. Every file fits whole: at most 16
  // leaves, far below one node's 128, so a file's root is one node over
  // its leaves (or its one leaf).
  static constexpr size_t kCapacityBytes = 16 * kBlockSize;
  // Files held at most.
  static constexpr size_t kMaxFiles = 32;
  // Files larger than this when opened are not worth holding: they bring
  // batches of their own.
  static constexpr uint64_t kMaxFileBytes = 8 * kBlockSize;

  FileBatch() = default;
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // Whether a file of `bytes` more fits beside those held. When not, Flush
  // first.
  bool HasRoomFor(uint64_t bytes) const {
    return files_ < kMaxFiles && bytes <= kCapacityBytes - used_;
  }
  // Starts the next file. REQUIRES: HasRoomFor(0).
  void Begin();
  // Adds bytes to the file begun. False, nothing added, when they do not
  // fit; the file's bytes so far are then current_bytes().
  bool Add(const void* data, size_t length);
  // Adds `length` zero bytes, as Add would.
  bool AddZeros(uint64_t length);
  // The bytes of the file begun, so far.
  const unsigned char* current_bytes() const { return data_.get() + begun_at_; }
  size_t current_length() const { return used_ - begun_at_; }
  // Drops the file begun; what was held before it stays.
  void Abandon() { used_ = begun_at_; }
  // The file begun is whole; its root is owed under `tag`.
  void End(uint64_t tag);

  bool empty() const { return files_ == 0; }

  // Hashes every file held and calls `deliver(tag, root)` for each, in the
  // order they were ended; `root` is kDigestLength bytes, valid during the
  // call. The batch is empty afterwards.
  template <typename Deliver>
  void Flush(Deliver&& deliver) {
    if (files_ == 0) return;
    HashAll();
    for (size_t i = 0; i < files_; ++i) deliver(files_held_[i].tag, roots_[i]);
    files_ = 0;
    used_ = 0;
    begun_at_ = 0;
  }

 private:
  struct HeldFile {
    size_t at = 0;
    size_t length = 0;
    uint64_t tag = 0;
  };
  // Every leaf there can be: whole blocks, and one shorter last leaf (or
  // the empty leaf) per file.
  static constexpr size_t kMaxLeaves = kCapacityBytes / kBlockSize + kMaxFiles;

  void HashAll();

  // Made at the first Begin, so a thread that meets no small file pays
  // nothing for it.
  std::unique_ptr<unsigned char[]> data_;
  size_t used_ = 0;
  size_t begun_at_ = 0;
  size_t files_ = 0;
  HeldFile files_held_[kMaxFiles];
  unsigned char leaves_[kMaxLeaves][kDigestLength];
  unsigned char roots_[kMaxFiles][kDigestLength];
};

}  // namespace payload

#endif  // HASHING_FILE_BATCH_H_
