// Files hashed side by side in a FileBatch get the roots each gets alone,
// with every engine this build and processor have: files of every size a
// batch holds, in many orders, files too large to be held, files with
// holes, and files that fail partway and are dropped while their
// neighbours are kept.
#include "hashing/file_batch.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha256_batch.h"
#include "crypto/sha256_engine_for_testing.h"
#include "hashing/fake_file_for_testing.h"
#include "hashing/reference_root_for_testing.h"
#include "hashing/tree_hash.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

using testing_files::FakeFile;

using testing_files::ReferenceRoot;
using testing_files::Sha256;

constexpr size_t B = kBlockSize;

struct FileCase {
  FakeFile file;
  // Bytes handed on before the read fails, or -1 for a read that succeeds.
  int64_t fails_after = -1;
};

// Feeds the files in `order` to `batch` the way a range of a walk does: a
// flush whenever the next file might not fit, a file too large for the
// batch streamed by itself instead with what the batch held of it, a file
// that fails dropped. Returns the roots by file, in the order they came.
std::vector<std::pair<size_t, std::string>> HashInBatch(const std::vector<FileCase>& files,
                                                        const std::vector<size_t>& order,
                                                        size_t chunk, FileBatch* batch,
                                                        size_t* most_in_one_flush) {
  std::vector<std::pair<size_t, std::string>> roots;
  size_t in_flush = 0;
  auto deliver = [&](uint64_t tag, const unsigned char* root) {
    roots.emplace_back(static_cast<size_t>(tag),
                       std::string(reinterpret_cast<const char*>(root), kDigestLength));
    ++in_flush;
  };
  auto flush = [&] {
    in_flush = 0;
    batch->Flush(deliver);
    *most_in_one_flush = std::max(*most_in_one_flush, in_flush);
  };
  TreeHasher stream;
  for (size_t index : order) {
    const FileCase& c = files[index];
    if (!batch->HasRoomFor(c.file.size)) flush();
    batch->Begin();
    bool streaming = false;
    bool failed = false;
    for (uint64_t at = 0; at < c.file.size;) {
      if (c.fails_after >= 0 && at >= static_cast<uint64_t>(c.fails_after)) {
        failed = true;
        break;
      }
      uint64_t end = std::min<uint64_t>(c.file.size, at + chunk);
      if (c.fails_after >= 0) end = std::min<uint64_t>(end, static_cast<uint64_t>(c.fails_after));
      const bool hole = at >= c.file.hole_from && at < c.file.hole_to;
      const uint64_t to = hole ? std::min(end, c.file.hole_to) : end;
      std::string bytes;
      for (uint64_t i = at; i < to; ++i) bytes += testing_files::ByteAt(c.file, i);
      const bool added = streaming ? false
                         : hole    ? batch->AddZeros(to - at)
                                   : batch->Add(bytes.data(), bytes.size());
      if (!added) {
        if (!streaming) {
          stream.Update(batch->current_bytes(), batch->current_length());
          batch->Abandon();
          streaming = true;
        }
        stream.Update(bytes.data(), bytes.size());
      }
      at = to;
    }
    if (c.fails_after >= 0 && static_cast<uint64_t>(c.fails_after) >= c.file.size) failed = true;
    // Only a file larger than the whole batch may not fit once flushed for.
    EXPECT_EQ(streaming, c.file.size > FileBatch::kCapacityBytes) << "file " << index;
    if (failed) {
      if (streaming) {
        stream.Finish();
      } else {
        batch->Abandon();
      }
    } else if (streaming) {
      roots.emplace_back(index, stream.Finish());
    } else {
      batch->End(index);
    }
  }
  flush();
  return roots;
}

class FileBatchTest : public crypto::ForcedEngineTest {};

TEST_P(FileBatchTest, RootsOfMixedFilesInManyOrders) {
  const std::vector<FileCase> files = {
      {{0, 1}},
      {{1, 2}},
      {{B - 1, 3}},
      {{B, 4}},
      {{B + 1, 5}},
      {{8 * B - 1, 6}},
      {{8 * B, 7}},
      {{8 * B + 1, 8}},                    // Larger than a batch takes at open, held all the same.
      {{16 * B, 9}},                       // The whole batch.
      {{16 * B + 1, 10}},                  // More than it holds: streamed.
      {{5 * B + 3, 11, B - 7, 4 * B}},     // A hole cut mid-block at both ends.
      {{3 * B + 5, 12}, 2 * B + 1},        // Fails partway.
      {{2 * B, 13}, 0},                    // Fails before its first byte.
      {{20 * B, 14}, 17 * B},              // Fails after it was streamed.
      {{B, 15}, static_cast<int64_t>(B)},  // Fails once whole, at its end.
  };
  std::vector<std::string> expected;
  for (const FileCase& c : files) {
    std::string bytes;
    for (uint64_t i = 0; i < c.file.size; ++i) bytes += testing_files::ByteAt(c.file, i);
    expected.push_back(ReferenceRoot(bytes));
  }
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(28);
  // One batch for every order: each flush must leave it as new.
  FileBatch batch;
  size_t most_in_one_flush = 0;
  const size_t kChunks[] = {65536, 4097, 1000, 3 * B};
  for (int round = 0; round < 120; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round > 1) std::shuffle(order.begin(), order.end(), random);
    const size_t chunk = kChunks[round % 4];
    SCOPED_TRACE("round " + std::to_string(round) + ", chunks of " + std::to_string(chunk));
    const auto roots = HashInBatch(files, order, chunk, &batch, &most_in_one_flush);
    std::vector<size_t> came;
    for (const auto& [index, root] : roots) {
      came.push_back(index);
      EXPECT_EQ(expected[index], root) << "file " << index;
    }
    // Every file that did not fail, each once, in the order given.
    std::vector<size_t> whole;
    for (size_t index : order) {
      if (files[index].fails_after < 0) whole.push_back(index);
    }
    std::vector<size_t> sorted_came = came;
    std::vector<size_t> sorted_whole = whole;
    std::sort(sorted_came.begin(), sorted_came.end());
    std::sort(sorted_whole.begin(), sorted_whole.end());
    ASSERT_EQ(sorted_whole, sorted_came);
    ASSERT_TRUE(batch.empty());
  }
  // The batch did hold several files at once.
  EXPECT_GE(most_in_one_flush, 5u);
}

// Many files of a single leaf or less: the batch is bounded by its count
// of files, not only by its bytes.
TEST_P(FileBatchTest, ManyTinyFiles) {
  std::vector<FileCase> files;
  for (uint64_t i = 0; i < 3 * FileBatch::kMaxFiles + 5; ++i) files.push_back({{i % 7, i}});
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  FileBatch batch;
  size_t most_in_one_flush = 0;
  const auto roots = HashInBatch(files, order, 65536, &batch, &most_in_one_flush);
  ASSERT_EQ(files.size(), roots.size());
  for (size_t i = 0; i < roots.size(); ++i) {
    EXPECT_EQ(i, roots[i].first);
    std::string bytes;
    for (uint64_t at = 0; at < files[i].file.size; ++at) {
      bytes += testing_files::ByteAt(files[i].file, at);
    }
    EXPECT_EQ(ReferenceRoot(bytes), roots[i].second) << "file " << i;
  }
  EXPECT_EQ(FileBatch::kMaxFiles, most_in_one_flush);
}

INSTANTIATE_TEST_SUITE_P(Engines, FileBatchTest, testing::ValuesIn(crypto::kTreeHashEngines),
                         crypto::EngineParamName);

}  // namespace
}  // namespace payload
