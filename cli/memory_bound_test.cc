// A run and a check hold no file's record beyond the walk's own bound: on
// a tree of 60,000 files, whose manifest text alone is some 5 MB, the most
// heap either holds at once stays below 3 MiB, with the walk allowed only
// a few entries listed ahead. Every allocation of this test program is
// counted (malloc and its kin are replaced here, so operator new and
// realloc are counted alike), and the peak of the bytes held is taken
// around each call.
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cli/build_payload.h"
#include "cli/check.h"
#include "files/scoped_temp_dir.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

constinit std::atomic<long long> held{0};
constinit std::atomic<long long> peak{0};

void Took(void* pointer) {
  if (pointer == nullptr) return;
  const long long now = held.fetch_add(static_cast<long long>(malloc_usable_size(pointer))) +
                        static_cast<long long>(malloc_usable_size(pointer));
  long long before = peak.load();
  while (now > before && !peak.compare_exchange_weak(before, now)) {
  }
}

void Gave(void* pointer) {
  if (pointer != nullptr) held.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* pointer = __libc_malloc(size);
  Took(pointer);
  return pointer;
}
void* calloc(size_t count, size_t size) {
  void* pointer = __libc_calloc(count, size);
  Took(pointer);
  return pointer;
}
void* realloc(void* pointer, size_t size) {
  Gave(pointer);
  void* grown = __libc_realloc(pointer, size);
  // A failed realloc leaves the block as it was.
  Took(grown != nullptr ? grown : (size != 0 ? pointer : nullptr));
  return grown;
}
void free(void* pointer) {
  Gave(pointer);
  __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) {
  void* pointer = __libc_memalign(alignment, size);
  Took(pointer);
  return pointer;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out == nullptr ? ENOMEM : 0;
}
}

namespace payload {
namespace {

constexpr int kDirectories = 60;
constexpr int kFilesEach = 1000;
constexpr long long kBound = 3 << 20;

// The most heap held at once while `call` runs, above what was held before.
template <typename Call>
long long PeakDuring(Call call) {
  const long long before = held.load();
  peak.store(before);
  call();
  return peak.load() - before;
}

TEST(MemoryBoundTest, ARunAndACheckHoldNoRecordBeyondTheWalksBound) {
  files::ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  for (int d = 0; d < kDirectories; ++d) {
    const std::string sub = tree + "/directory-" + std::to_string(d);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (int f = 0; f < kFilesEach; ++f) {
      FILE* file = fopen((sub + "/file-" + std::to_string(f)).c_str(), "w");
      ASSERT_NE(file, nullptr);
      fclose(file);
    }
  }
  const files::FsPath manifest(dir.path() + "/payload.json");
  // Few entries listed ahead: what the walk holds is then its own bound.
  const HashTreeOptions options{.jobs = 1, .held_entries_budget = 256};
  bool written = false;
  const long long run = PeakDuring([&] {
    written = BuildPayload(manifest, files::FsPath(tree), options, nullptr);
  });
  ASSERT_TRUE(written);
  struct stat status;
  ASSERT_EQ(stat(manifest.text().c_str(), &status), 0);
  ASSERT_GT(status.st_size, 5 * 1000 * 1000);
  EXPECT_LT(run, kBound) << "a run held " << run << " bytes at once";

  int verdict = -1;
  const long long check = PeakDuring([&] {
    CheckRequest request;
    request.manifest_path = manifest;
    verdict = CheckTree(request, files::FsPath(tree), options);
  });
  EXPECT_EQ(verdict, kCheckMatches);
  EXPECT_LT(check, kBound) << "a check held " << check << " bytes at once";
  printf("peak held: run %lld, check %lld bytes\n", run, check);
}

}  // namespace
}  // namespace payload
