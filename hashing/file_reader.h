// FileReader: reads walked files and hashes them, on whichever thread owns
// it. A run on one thread has one; the engine gives each worker its own.
// It never logs: what it finds goes back in its results, and the thread
// that reports (always the calling thread of HashTree) turns them into
// records and messages, so the messages come in path order however many
// threads read.
#ifndef HASHING_FILE_READER_H_
#define HASHING_FILE_READER_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/dir_chain.h"
#include "files/read_sink.h"
#include "files/safe_open.h"
#include "files/path.h"
#include "hashing/hash_engine.h"

namespace payload {

class TreeHasher;

// A path the walk yielded, with what its status showed (all zero when the
// status could not be read): the type, so that reading can refuse a pipe
// or a device without opening it, and the identity and size that the
// pieces of a large file must find again.
struct WalkedFile {
  files::FsPath path;
  mode_t mode = 0;  // The type bits of st_mode.
  uint64_t size = 0;
  uint64_t allocated = 0;  // st_blocks in bytes.
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified = {};
  struct timespec changed = {};
};

// The per-thread context of reading: a hasher, a read buffer and a chain
// of directory descriptors (files::DirChain) from the walked root down to
// the directory of the file read last. Files below the root whose recorded
// path is the simple tail of their walked path are opened relative to
// their directory's descriptor, so consecutive files in path order cost
// one openat each, not a lookup of every component; other shapes are
// opened by their walked path. A FileReader is used on one thread at a
// time and shares nothing with another FileReader.
//
// Opening is files::OpenForReading: no pipe, socket or device is ever
// opened (whatever was swapped in since the walk), and files of kernel
// pseudo file systems (a link to /proc or /sys in the tree) are refused
// unopened; both read as "could not be read".
class FileReader {
 public:
  // Reads files below `root` (as HashTree was given it), with the chunks
  // from `source`. One thread alone reads fastest from mappings; many
  // threads mapping and unmapping windows at once contend for the
  // process's address space, so the workers of the engine read copies.
  FileReader(const files::FsPath& root, files::ChunkSource source);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads and hashes `file` whole, as it is now: open, read (one call for a
  // small file), hash, and tell whether it changed while it was read.
  // Holes of a sparse file are hashed as known runs of zeros, unread.
  // `bytes_read`, when set, hears of the bytes as they are hashed (holes
  // included).
  // The result is kHashed, with the root and whether the file changed while
  // it was read, or kUnreadable with errno.
  UnitResult ReadWhole(const WalkedFile& file, const std::function<void(uint64_t)>& bytes_read);

  // Reads and hashes the piece [offset, offset + length) of `file`, which
  // must still be the file the walk saw (same device, inode, size and
  // modification time, before and after the read), into its subtree
  // digests. Holes the file system reports are not read.
  UnitResult ReadPiece(const WalkedFile& file, uint64_t offset, uint64_t length,
                       const std::function<void(uint64_t)>& bytes_read);

 private:
  // Opens `file` for reading into *out; false with errno when it cannot be
  // or must not be opened (EPERM for a type or a name refused unopened).
  bool Open(const WalkedFile& file, files::OpenFile* out);

  const files::FsPath root_;
  const files::ChunkSource source_;
  std::unique_ptr<TreeHasher> hasher_;
  std::vector<char> buffer_;  // Reused by every read.
  files::DirChain dirs_;      // Empty until first needed.
};

// Does the units of HashFiles over `walked` with a FileReader of its own.
class WalkedFileUnitHasher : public UnitHasher {
 public:
  WalkedFileUnitHasher(const std::vector<WalkedFile>& walked, const files::FsPath& root,
                       files::ChunkSource source);
  UnitResult Hash(const WorkUnit& unit, const std::function<void(uint64_t)>& bytes_read) override;

 private:
  const std::vector<WalkedFile>& walked_;
  FileReader reader_;
};

}  // namespace payload

#endif  // HASHING_FILE_READER_H_
