// TextChunks: the bytes of a manifest's text read front to back, either
// from memory or from an open file a chunk at a time (pread from the
// first byte, so the file's offset is left alone and it can be read again),
// with where the reading is and the byte last read. What the readers of a
// manifest need to hold of a text that may be larger than they may keep:
// one chunk. Internal to manifest/.
#ifndef MANIFEST_TEXT_CHUNKS_H_
#define MANIFEST_TEXT_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace payload {

class TextChunks {
 public:
  // The text held in memory at `text`, which must outlive this.
  explicit TextChunks(std::string_view text);
  // The text of the file open at `fd`, which stays the caller's.
  explicit TextChunks(int fd);

  // Whether every byte has been read (or a read failed: failed()). May
  // read the next chunk.
  bool AtEnd();
  // The next byte. REQUIRES: !AtEnd().
  const char& Peek() const { return chunk_[at_]; }
  void Advance() {
    last_ = chunk_[at_++];
    ++consumed_;
  }
  // Bytes read so far.
  uint64_t consumed() const { return consumed_; }
  // The byte read last; 0 before the first.
  char last() const { return last_; }
  // Whether a read of the file failed (errno kept in error()).
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

  // The line and column (both from 1, the column in bytes) of the byte at
  // `index` of the whole text: `index` one past the end stands for the end.
  // Reads the text again up to there. False when the file cannot be read.
  bool Locate(uint64_t index, size_t* line, size_t* column) const;

  // The index of the first byte at or after `from` that is none of `set`,
  // into *at; false when there is none (or the file cannot be read). Reads
  // the text again from there.
  bool FindNotOf(std::string_view set, uint64_t from, uint64_t* at) const;

  // The text's length, read or not (a file's as fstat gives it).
  uint64_t Size() const;

 private:
  const int fd_ = -1;
  std::vector<char> buffer_;  // A file's chunk.
  const char* chunk_ = nullptr;
  size_t at_ = 0;
  size_t length_ = 0;
  uint64_t consumed_ = 0;
  std::string_view text_;  // A text in memory.
  char last_ = 0;
  int error_ = 0;
  bool ended_ = false;
};

}  // namespace payload

#endif  // MANIFEST_TEXT_CHUNKS_H_
