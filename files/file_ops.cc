// Whole-file reading is the safe open (files/safe_open.h) and the reader of
// open files (files/read_range.h) with a sink that turns holes into zero
// bytes: a path is read under the rules a tree's files are read under, but
// for files of pseudo file systems, which are read here.
#include "files/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "files/safe_open.h"

namespace files {
namespace {

constexpr mode_t kDirectoryMode = 0700;

bool IsDirectoryOnDisk(const FsPath& path) {
  struct stat status;
  return stat(path.text().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool QueryWorkingDir(FsPath* out) {
  char buffer[PATH_MAX] = {};
  if (getcwd(buffer, sizeof buffer) == nullptr) return false;
  *out = FsPath(static_cast<const char*>(buffer));
  return true;
}

FsPath ResolvePath(const FsPath& path) {
  char buffer[PATH_MAX];
  if (realpath(path.text().c_str(), buffer) == nullptr) return FsPath();
  return FsPath(static_cast<const char*>(buffer));
}

bool MakeDirectories(const FsPath& path) {
  // The path and its ancestors, the topmost last.
  std::vector<FsPath> candidates = {path};
  for (FsPath parent = path.ParentDir(); parent != candidates.back(); parent = parent.ParentDir()) {
    candidates.push_back(parent);
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (IsDirectoryOnDisk(*it)) continue;
    if (mkdir(it->text().c_str(), kDirectoryMode) == 0) continue;
    if (IsDirectoryOnDisk(*it)) continue;  // Made by someone else meanwhile.
    return false;
  }
  return true;
}

FILE* OpenStdioStream(const FsPath& path, const char* mode) {
  FILE* stream;
  do {
    stream = fopen(path.text().c_str(), mode);
  } while (stream == nullptr && errno == EINTR);
  if (stream == nullptr) return nullptr;
  const int fd = fileno(stream);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
    while (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 && errno == EINTR) {
    }
  }
  return stream;
}

namespace {

// Hands a file's contents to a ChunkConsumer, holes as zero bytes.
class ConsumerSink : public ReadSink {
 public:
  explicit ConsumerSink(const ChunkConsumer& consume) : consume_(consume) {}
  void Bytes(const char* data, size_t size) override { consume_(data, size); }
  void Zeros(uint64_t length) override {
    static constexpr char kZeros[kReadChunkBytes] = {};
    while (length > 0) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(length, kReadChunkBytes));
      consume_(kZeros, size);
      length -= size;
    }
  }

 private:
  const ChunkConsumer& consume_;
};

}  // namespace

bool ReadFileChunks(const FsPath& path, size_t max_bytes, ChunkSource source,
                    const ChunkConsumer& consume, ReadReport* report) {
  if (report != nullptr) *report = ReadReport();
  if (path.HasParentReference()) return false;
  OpenFile file;
  if (!OpenForReading(AT_FDCWD, path.text().c_str(), PseudoFiles::kAllowed, kUnknownDevice,
                      &file)) {
    return false;
  }
  ConsumerSink sink(consume);
  return ReadOpenFile(file, max_bytes, source, &sink, report, nullptr);
}

bool ReadFileUpTo(const FsPath& path, std::string* out, size_t max_bytes) {
  if (out == nullptr) {
    return ReadFileChunks(
        path, max_bytes, ChunkSource::kCopiesOnly, [](const char*, size_t) {}, nullptr);
  }
  out->clear();
  return ReadFileChunks(
      path, max_bytes, ChunkSource::kCopiesOnly,
      [out](const char* data, size_t size) { out->append(data, size); }, nullptr);
}

bool ReadWholeFile(const FsPath& path, std::string* out) {
  return ReadFileUpTo(path, out, SIZE_MAX);
}

}  // namespace files
