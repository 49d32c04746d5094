// A run and a check hold no file's record beyond the walk's own bound: on
// a tree of 60,000 files, whose manifest text alone is some 5 MB, the most
// heap either holds at once stays below 3 MiB, with the walk allowed only
// a few entries listed ahead; and a directory of 10,000 subdirectories
// costs little more than their entries until each is about to be walked. Every allocation of this test program is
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

constexpr long long kBound = 3 << 20;

// The most heap held at once while `call` runs, above what was held before.
template <typename Call>
long long PeakDuring(Call call) {
  const long long before = held.load();
  peak.store(before);
  call();
  return peak.load() - before;
}

// Makes `directories` directories below `tree`, each with `files` empty
// files; false when one could not be made.
bool MakeTree(const std::string& tree, int directories, int files) {
  if (mkdir(tree.c_str(), 0700) != 0) return false;
  for (int d = 0; d < directories; ++d) {
    const std::string sub = tree + "/directory-" + std::to_string(d);
    if (mkdir(sub.c_str(), 0700) != 0) return false;
    for (int f = 0; f < files; ++f) {
      FILE* file = fopen((sub + "/file-" + std::to_string(f)).c_str(), "w");
      if (file == nullptr) return false;
      fclose(file);
    }
  }
  return true;
}

// Records `tree` into `manifest`, then checks it, each held to `bound`
// bytes of heap at once; the manifest is at least `least_size` bytes.
void ExpectRunAndCheckWithin(const std::string& tree, const files::FsPath& manifest,
                             const HashTreeOptions& options, off_t least_size, long long bound) {
  bool written = false;
  const long long run = PeakDuring([&] {
    written = BuildPayload(manifest, files::FsPath(tree), options, nullptr);
  });
  ASSERT_TRUE(written);
  struct stat status;
  ASSERT_EQ(stat(manifest.text().c_str(), &status), 0);
  ASSERT_GT(status.st_size, least_size);
  EXPECT_LT(run, bound) << "a run held " << run << " bytes at once";

  int verdict = -1;
  const long long check = PeakDuring([&] {
    CheckRequest request;
    request.manifest_path = manifest;
    verdict = CheckTree(request, files::FsPath(tree), options);
  });
  EXPECT_EQ(verdict, kCheckMatches);
  EXPECT_LT(check, bound) << "a check held " << check << " bytes at once";
  printf("jobs %u, peak held: run %lld, check %lld bytes\n", options.jobs, run, check);
}

TEST(MemoryBoundTest, ARunAndACheckHoldNoRecordBeyondTheWalksBound) {
  files::ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tree = dir.path() + "/tree";
  ASSERT_TRUE(MakeTree(tree, 60, 1000));
  // Few entries listed ahead: what the walk holds is then its own bound.
  ExpectRunAndCheckWithin(tree, files::FsPath(dir.path() + "/payload.json"),
                          HashTreeOptions{.jobs = 1, .held_entries_budget = 256},
                          5 * 1000 * 1000, kBound);
}

// Each subdirectory, were it made ready to be walked as soon as its parent
// is listed, would cost its node, its state and a queued item at once:
// some 5 MB for these, beside the 3 to 4.5 MB the walk holds with their
// entries alone (the more threads, the more buffers).
TEST(MemoryBoundTest, SubdirectoriesCostTheirEntryUntilTheyAreWalked) {
  files::ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tree = dir.path() + "/tree";
  ASSERT_TRUE(MakeTree(tree, 10000, 1));
  for (const unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    ExpectRunAndCheckWithin(tree, files::FsPath(dir.path() + "/payload.json"),
                            HashTreeOptions{.jobs = jobs, .held_entries_budget = 256},
                            500 * 1000, 6 << 20);
  }
}

}  // namespace
}  // namespace payload
