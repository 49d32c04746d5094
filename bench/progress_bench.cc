// The per-file cost of the terminal status line against the per-file work
// it accompanies: a file of 8 KiB (the mean of a tree of small files) told
// to the line as one BytesRead and one FileDone, next to the tree hash of
// the same 8 KiB. The ratio of the two is what the line adds to a run at
// most; the real per-file work (open, read, close) is larger still.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "benchmark/benchmark.h"
#include "cli/progress_line.h"
#include "hashing/tree_hasher.h"

namespace {

constexpr size_t kFileBytes = 8192;

void BM_StatusLinePerFile(benchmark::State& state) {
  // Draws go to the null device at the real rate of ten a second.
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    payload::ProgressLine line(fd, &payload::CoarseMonotonicMillis);
    line.Begin(SIZE_MAX / 2, 0);
    for (auto _ : state) {
      line.BytesRead(kFileBytes);
      line.FileDone(true);
    }
    line.End();
  }
  close(fd);
}
BENCHMARK(BM_StatusLinePerFile);

void BM_TreeHashPerFile(benchmark::State& state) {
  const std::string contents(kFileBytes, 'x');
  payload::TreeHasher hasher;
  for (auto _ : state) {
    hasher.Update(contents.data(), contents.size());
    benchmark::DoNotOptimize(hasher.Finish());
  }
}
BENCHMARK(BM_TreeHashPerFile);

}  // namespace

BENCHMARK_MAIN();
