/*
 * Serves a text byte by byte through one cursor, chunk_, at_ and length_, whether it lies in
 * memory or in a file. A text in memory is a single chunk set at construction; for a file, AtEnd
 * loads the next chunk, so it must have returned false before each Peek or Advance. Locate,
 * FindNotOf and Size leave that cursor alone.
 */
#include "manifest/text_chunks.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace payload {
namespace {

constexpr size_t kChunkBytes = 1 << 16;

// Reads up to `size` bytes at `offset` of `fd`; the count, or -1 with errno.
ssize_t ReadAt(int fd, char* into, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

TextChunks::TextChunks(std::string_view text)
    : chunk_(text.data()), length_(text.size()), text_(text) {}

TextChunks::TextChunks(int fd) : fd_(fd), buffer_(kChunkBytes) { chunk_ = buffer_.data(); }

bool TextChunks::AtEnd() {
  if (at_ < length_) return false;
  if (fd_ < 0 || ended_) return true;
  // The chunk is used up here, so consumed_ is also the file offset of the next byte: 65536 after
  // one full chunk.
  const ssize_t got = ReadAt(fd_, buffer_.data(), buffer_.size(), consumed_);
  if (got <= 0) {
    if (got < 0) error_ = errno;
    // Set after an error too, so later calls do not read again and error_ keeps its value.
    ended_ = true;
    return true;
  }
  at_ = 0;
  length_ = static_cast<size_t>(got);
  return false;
}

bool TextChunks::Locate(uint64_t index, size_t* line, size_t* column) const {
  // Line starts, counted from the start: an error is found once, and the
  // text before it need not be kept for it.
  size_t lines = 1;
  uint64_t line_start = 0;
  const auto count = [&](const char* bytes, size_t size, uint64_t offset) {
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] == '\n') {
        ++lines;
        line_start = offset + i + 1;
      }
    }
  };
  if (fd_ < 0) {
    index = std::min<uint64_t>(index, text_.size());
    count(text_.data(), static_cast<size_t>(index), 0);
  } else {
    std::vector<char> chunk(kChunkBytes);
    uint64_t offset = 0;
    while (offset < index) {
      // Stops short of index, so a line feed at index itself still belongs to the line it ends.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(index - offset, chunk.size()));
      const ssize_t got = ReadAt(fd_, chunk.data(), want, offset);
      if (got < 0) return false;
      if (got == 0) {  // The end: the index stands for it.
        index = offset;
        break;
      }
      count(chunk.data(), static_cast<size_t>(got), offset);
      offset += static_cast<uint64_t>(got);
    }
  }
  *line = lines;
  *column = static_cast<size_t>(index - line_start + 1);
  return true;
}

bool TextChunks::FindNotOf(std::string_view set, uint64_t from, uint64_t* at) const {
  if (fd_ < 0) {
    if (from >= text_.size()) return false;
    const size_t found = text_.find_first_not_of(set, static_cast<size_t>(from));
    if (found == std::string_view::npos) return false;
    *at = found;
    return true;
  }
  std::vector<char> chunk(kChunkBytes);
  for (uint64_t offset = from;;) {
    const ssize_t got = ReadAt(fd_, chunk.data(), chunk.size(), offset);
    // The end and a failed read both give false; error_ is not touched.
    if (got <= 0) return false;
    const std::string_view bytes(chunk.data(), static_cast<size_t>(got));
    const size_t found = bytes.find_first_not_of(set);
    if (found != std::string_view::npos) {
      *at = offset + found;
      return true;
    }
    offset += static_cast<uint64_t>(got);
  }
}

uint64_t TextChunks::Size() const {
  if (fd_ < 0) return text_.size();
  struct stat status;
  if (fstat(fd_, &status) == 0 && status.st_size >= 0) return static_cast<uint64_t>(status.st_size);
  // With no usable size from fstat, the bytes read so far stand in.
  return consumed_;
}

}  // namespace payload
