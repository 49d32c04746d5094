// Test helper: imaginary files whose every byte follows from its position,
// hashed as one stream or in the engine's pieces, so that tests of the
// pieces and of the engine need no disk. Header-only, test code.
#ifndef HASHING_FAKE_FILE_FOR_TESTING_H_
#define HASHING_FAKE_FILE_FOR_TESTING_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hashing/file_pieces.h"
#include "hashing/piece_hasher.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace testing_files {

// The bytes of an imaginary file: seeded by the file's number, so every
// byte can be made again from its position alone. Runs of zeros stand for
// a hole where `hole_from` and `hole_to` say.
struct FakeFile {
  uint64_t size = 0;
  uint64_t seed = 0;
  uint64_t hole_from = 0;  // [hole_from, hole_to) reads as zeros.
  uint64_t hole_to = 0;
};

inline char ByteAt(const FakeFile& file, uint64_t position) {
  if (position >= file.hole_from && position < file.hole_to) return 0;
  return static_cast<char>((position * 131 + file.seed * 7 + (position >> 12)) % 251 + 1);
}

// Hands the range [from, to) of `file` to `hasher` in chunks of at most
// `chunk` bytes, holes as zero runs.
template <typename Hasher>
void Feed(const FakeFile& file, uint64_t from, uint64_t to, size_t chunk, Hasher* hasher) {
  std::string bytes;
  for (uint64_t at = from; at < to;) {
    if (at >= file.hole_from && at < file.hole_to) {
      const uint64_t end = std::min(to, file.hole_to);
      hasher->UpdateZeros(end - at);
      at = end;
      continue;
    }
    uint64_t end = std::min<uint64_t>(to, at + chunk);
    if (at < file.hole_from) end = std::min(end, file.hole_from);
    bytes.resize(static_cast<size_t>(end - at));
    for (uint64_t i = at; i < end; ++i) bytes[static_cast<size_t>(i - at)] = ByteAt(file, i);
    hasher->Update(bytes.data(), bytes.size());
    at = end;
  }
}

inline std::string StreamRoot(const FakeFile& file) {
  TreeHasher hasher;
  Feed(file, 0, file.size, 1 << 20, &hasher);
  return hasher.Finish();
}

// Cuts `file` into pieces as the engine would and joins their digests.
inline std::string PieceRoot(const FakeFile& file, size_t chunk) {
  std::vector<std::vector<SubtreeDigest>> pieces;
  for (uint64_t offset = 0; offset < file.size; offset += kPieceBytes) {
    PieceHasher hasher;
    Feed(file, offset, std::min(file.size, offset + kPieceBytes), chunk, &hasher);
    pieces.emplace_back();
    hasher.Finish(&pieces.back());
  }
  return JoinPieces(pieces);
}

}  // namespace testing_files
}  // namespace payload

#endif  // HASHING_FAKE_FILE_FOR_TESTING_H_
