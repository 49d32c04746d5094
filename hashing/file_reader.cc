// A whole file goes through files::ReadFileChunks, whose checks (regular
// files only, the end as the status shows it, a file cut short) are the
// run's. A piece of a large file is read with pread(2) from a descriptor of
// its own: pieces of one file are read by different threads at once, each
// from its own byte range, so no file offset is shared. A piece insists on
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
#include <utility>

#include "files/file_ops.h"
#include "hashing/piece_hasher.h"
#include "hashing/recorded_path.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

// The read buffer of a piece: whole subtrees at a time, few calls.
constexpr size_t kPieceBufferBytes = 1 << 20;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `status` shows the very file, unchanged, that the walk saw.
bool IsWalkedFile(const struct stat& status, const WalkedFile& file) {
  return S_ISREG(status.st_mode) && status.st_dev == file.device &&
         status.st_ino == file.inode && static_cast<uint64_t>(status.st_size) == file.size &&
         SameTime(status.st_mtim, file.modified) && SameTime(status.st_ctim, file.changed);
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

UnitResult Changed() {
  UnitResult result;
  result.status = UnitResult::Status::kChanged;
  return result;
}

// Where the next data at or after `at` begins, within [at, end): `end`
// when the rest is a hole. Without hole reports, everything is data.
uint64_t NextData(int fd, uint64_t at, uint64_t end) {
  const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? end : at;
  return std::min(static_cast<uint64_t>(data), end);
}

// Where the data that begins at `at` ends, within (at, end].
uint64_t DataEnd(int fd, uint64_t at, uint64_t end) {
  const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
  if (hole < 0 || static_cast<uint64_t>(hole) <= at) return end;
  return std::min(static_cast<uint64_t>(hole), end);
}

}  // namespace

FileReader::FileReader(const files::FsPath& root, bool open_below_working_dir)
    : root_(root),
      open_below_working_dir_(open_below_working_dir),
      hasher_(std::make_unique<TreeHasher>()) {}

FileReader::~FileReader() = default;

files::FsPath FileReader::OpenPath(const WalkedFile& file, bool* refused) const {
  *refused = !files::MayOpenWalkedEntry(file.mode);
  if (!open_below_working_dir_) return file.path;
  RecordedPathAndTail recorded = RecordedPathWithTail(root_, file.path);
  if (!recorded.simple_tail) return file.path;
  // A parent reference anywhere in the full path refuses the file, also
  // when it is opened by its shorter relative path.
  if (file.path.HasParentReference()) *refused = true;
  return std::move(recorded.path);
}

FileRead FileReader::ReadWhole(const WalkedFile& file,
                               const std::function<void(uint64_t)>& bytes_read) {
  FileRead result;
  bool refused;
  const files::FsPath path = OpenPath(file, &refused);
  if (refused) return result;
  TreeHasher* const hasher = hasher_.get();
  const files::ChunkConsumer consume = [hasher, &bytes_read](const char* data, size_t size) {
    hasher->Update(data, size);
    if (bytes_read) bytes_read(size);
  };
  files::ReadReport report;
  result.read = files::ReadFileChunks(path, std::numeric_limits<size_t>::max(),
                                      files::ChunkSource::kMappingAllowed, consume, &report);
  if (!result.read) {
    // It holds part of a file: start the next one afresh.
    hasher_ = std::make_unique<TreeHasher>();
    return result;
  }
  result.root = hasher_->Finish();
  result.changed_while_read = report.changed_while_read;
  return result;
}

UnitResult FileReader::ReadPiece(const WalkedFile& file, uint64_t offset, uint64_t length,
                                 const std::function<void(uint64_t)>& bytes_read) {
  UnitResult result;
  bool refused;
  const files::FsPath path = OpenPath(file, &refused);
  if (refused) return result;
  int fd;
  do {
    fd = open(path.text().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The first piece speaks for the file; a later one only knows that
    // the file is no longer what it was.
    if (offset != 0) return Changed();
    result.error = errno;
    return result;
  }
  const ScopedFd hold(fd);
  struct stat status;
  if (fstat(fd, &status) != 0 || !IsWalkedFile(status, file)) {
    if (offset == 0 && fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) {
      result.error = EINVAL;  // Swapped for something that is not a file.
      return result;
    }
    return Changed();
  }
  if (buffer_.empty()) buffer_.resize(kPieceBufferBytes);

  PieceHasher hasher;
  const uint64_t end = offset + length;
  for (uint64_t at = offset; at < end;) {
    const uint64_t data = NextData(fd, at, end);
    if (data > at) {
      hasher.UpdateZeros(data - at);
      at = data;
      continue;
    }
    const uint64_t data_end = DataEnd(fd, at, end);
    while (at < data_end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), data_end - at));
      const ssize_t got = pread(fd, buffer_.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Changed();  // Cut short, or a read error: read again whole.
      hasher.Update(buffer_.data(), static_cast<size_t>(got));
      if (bytes_read) bytes_read(static_cast<uint64_t>(got));
      at += static_cast<uint64_t>(got);
    }
  }
  if (fstat(fd, &status) != 0 || !IsWalkedFile(status, file)) return Changed();
  result.status = UnitResult::Status::kHashed;
  hasher.Finish(&result.digests);
  return result;
}

WalkedFileUnitHasher::WalkedFileUnitHasher(const std::vector<WalkedFile>& walked,
                                           const files::FsPath& root, bool open_below_working_dir)
    : walked_(walked), reader_(root, open_below_working_dir) {}

UnitResult WalkedFileUnitHasher::Hash(const WorkUnit& unit,
                                      const std::function<void(uint64_t)>& bytes_read) {
  const WalkedFile& file = walked_[unit.file];
  if (!unit.whole) return reader_.ReadPiece(file, unit.offset, unit.length, bytes_read);
  FileRead read = reader_.ReadWhole(file, bytes_read);
  UnitResult result;
  if (!read.read) return result;
  result.status = UnitResult::Status::kHashed;
  result.root = std::move(read.root);
  result.changed_while_read = read.changed_while_read;
  return result;
}

}  // namespace payload
