// A whole file goes through files::ReadOpenFile, whose checks (regular
// files only, the end as the status shows it, a file cut short) are the
// run's. A piece of a large file is read with files::ReadRange from a
// descriptor of its own: pieces of one file are read by different threads
// at once, each from its own byte range, so no file offset is shared. A piece insists on
// finding the file the walk saw, before and after its read; a file that
// changed in any way is read again whole by the reporting thread, which
// then does exactly what a single pass does with a changing file.
#include "hashing/file_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "files/read_range.h"
#include "files/safe_open.h"
#include "hashing/piece_hasher.h"
#include "hashing/recorded_path.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `status` shows the very file, unchanged, that the walk saw.
bool IsWalkedFile(const struct stat& status, const WalkedFile& file) {
  return S_ISREG(status.st_mode) && status.st_dev == file.device &&
         status.st_ino == file.inode && static_cast<uint64_t>(status.st_size) == file.size &&
         SameTime(status.st_mtim, file.modified) && SameTime(status.st_ctim, file.changed);
}

UnitResult Changed() {
  UnitResult result;
  result.status = UnitResult::Status::kChanged;
  return result;
}

// Hashes what a read hands on, holes as known runs of zeros.
template <typename Hasher>
class HashingSink : public files::ReadSink {
 public:
  HashingSink(Hasher* hasher, const std::function<void(uint64_t)>& bytes_read)
      : hasher_(hasher), bytes_read_(bytes_read) {}
  void Bytes(const char* data, size_t size) override {
    hasher_->Update(data, size);
    if (bytes_read_) bytes_read_(size);
  }
  void Zeros(uint64_t length) override {
    hasher_->UpdateZeros(length);
    if (bytes_read_) bytes_read_(length);
  }

 private:
  Hasher* const hasher_;
  const std::function<void(uint64_t)>& bytes_read_;
};

}  // namespace

FileReader::FileReader(const files::FsPath& root, files::ChunkSource source)
    : root_(root), source_(source), hasher_(std::make_unique<TreeHasher>()) {}

FileReader::~FileReader() = default;

bool FileReader::Open(const WalkedFile& file, files::OpenFile* out) {
  // A pipe, a socket or a device by the walk's status costs no call; a
  // parent reference anywhere in the walked path refuses the file.
  if (!files::MayOpenWalkedEntry(file.mode) || file.path.HasParentReference()) {
    errno = EPERM;
    return false;
  }
  const RecordedPathAndTail recorded = RecordedPathWithTail(root_, file.path);
  if (recorded.simple_tail) {
    const std::string& tail = recorded.path.text();
    const size_t slash = tail.rfind(files::kPathSeparator);
    const std::string_view dir =
        slash == std::string::npos ? std::string_view() : std::string_view(tail).substr(0, slash);
    const char* name = tail.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    int dir_fd = dirs_.is_empty() ? dirs_.Reset(root_) : 0;
    if (dir_fd >= 0) dir_fd = dirs_.Reach(dir);
    if (dir_fd >= 0) {
      // Every directory of the chain was listed by the walk, so its file
      // system is known not to be a pseudo one; a file on another device
      // (a link out of the tree) has its own asked.
      return files::OpenForReading(dir_fd, name, files::PseudoFiles::kRefused,
                                   dirs_.id(dirs_.depth()).device, out);
    }
    // The chain could not be had (a directory renamed meanwhile): the
    // path decides, as it would have without the chain.
  }
  return files::OpenForReading(AT_FDCWD, file.path.text().c_str(),
                               files::PseudoFiles::kRefused, files::kUnknownDevice, out);
}

UnitResult FileReader::ReadWhole(const WalkedFile& file,
                                 const std::function<void(uint64_t)>& bytes_read) {
  UnitResult result;
  files::OpenFile open;
  if (!Open(file, &open)) {
    result.error = errno;
    return result;
  }
  HashingSink<TreeHasher> sink(hasher_.get(), bytes_read);
  files::ReadReport report;
  if (!files::ReadOpenFile(open, std::numeric_limits<size_t>::max(), source_, &sink, &report,
                           &buffer_)) {
    result.error = errno;
    // It holds part of a file: start the next one afresh.
    hasher_ = std::make_unique<TreeHasher>();
    return result;
  }
  result.status = UnitResult::Status::kHashed;
  result.root = hasher_->Finish();
  result.changed_while_read = report.changed_while_read;
  return result;
}

UnitResult FileReader::ReadPiece(const WalkedFile& file, uint64_t offset, uint64_t length,
                                 const std::function<void(uint64_t)>& bytes_read) {
  UnitResult result;
  files::OpenFile open;
  if (!Open(file, &open)) {
    // The first piece speaks for the file; a later one only knows that
    // the file is no longer what it was.
    if (offset != 0) return Changed();
    result.error = errno;
    return result;
  }
  if (!IsWalkedFile(open.status(), file)) return Changed();
  PieceHasher hasher;
  HashingSink<PieceHasher> sink(&hasher, bytes_read);
  // Cut short, or a read error: read again whole.
  if (!files::ReadRange(open, offset, length, source_, &sink, nullptr,
                        &buffer_)) {
    return Changed();
  }
  struct stat status;
  if (fstat(open.fd(), &status) != 0 || !IsWalkedFile(status, file)) return Changed();
  result.status = UnitResult::Status::kHashed;
  hasher.Finish(&result.digests);
  return result;
}

WalkedFileUnitHasher::WalkedFileUnitHasher(const std::vector<WalkedFile>& walked,
                                           const files::FsPath& root, files::ChunkSource source)
    : walked_(walked), reader_(root, source) {}

UnitResult WalkedFileUnitHasher::Hash(const WorkUnit& unit,
                                      const std::function<void(uint64_t)>& bytes_read) {
  const WalkedFile& file = walked_[unit.file];
  if (!unit.whole) return reader_.ReadPiece(file, unit.offset, unit.length, bytes_read);
  return reader_.ReadWhole(file, bytes_read);
}

}  // namespace payload
