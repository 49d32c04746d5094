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

// What reading one whole file found.
struct FileRead {
  bool read = false;  // Read to its end and hashed.
  std::string root;   // Its 32-byte root when read.
  bool changed_while_read = false;
};

class FileReader {
 public:
  // Reads files below `root` (as HashTree was given it). When
  // `open_below_working_dir`, files whose recorded path is the simple tail
  // of their walked path are opened by that shorter path.
  FileReader(const files::FsPath& root, bool open_below_working_dir);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads and hashes `file` whole, as it is now. `bytes_read`, when set,
  // hears of the bytes as they are hashed.
  FileRead ReadWhole(const WalkedFile& file, const std::function<void(uint64_t)>& bytes_read);

  // Reads and hashes the piece [offset, offset + length) of `file`, which
  // must still be the file the walk saw (same device, inode, size and
  // modification time, before and after the read), into its subtree
  // digests. Holes the file system reports are not read.
  UnitResult ReadPiece(const WalkedFile& file, uint64_t offset, uint64_t length,
                       const std::function<void(uint64_t)>& bytes_read);

 private:
  // The path to open `file` by; sets *refused when it must not be opened.
  files::FsPath OpenPath(const WalkedFile& file, bool* refused) const;

  const files::FsPath root_;
  const bool open_below_working_dir_;
  std::unique_ptr<TreeHasher> hasher_;
  std::vector<char> buffer_;  // For pieces; made on first use.
};

// Does the units of HashFiles over `walked` with a FileReader of its own.
class WalkedFileUnitHasher : public UnitHasher {
 public:
  WalkedFileUnitHasher(const std::vector<WalkedFile>& walked, const files::FsPath& root,
                       bool open_below_working_dir);
  UnitResult Hash(const WorkUnit& unit, const std::function<void(uint64_t)>& bytes_read) override;

 private:
  const std::vector<WalkedFile>& walked_;
  FileReader reader_;
};

}  // namespace payload

#endif  // HASHING_FILE_READER_H_
