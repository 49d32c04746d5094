// Speed of EmitJson on a manifest of 100,000 file records against a plain
// memcpy of the same text into a buffer of its size, measured in the same
// run. A second tree whose paths are mostly non-ASCII shows the cost of
// decoding every multi-byte sequence. Figures are printed at the end as the
// ratio of bytes per second to the copy's, each from the fastest of the
// benchmark's repetitions; absolute speeds depend on the machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_emitter.h"
#include "bench/fastest_run.h"
#include "base/values.h"

namespace {

constexpr int kRecords = 100000;

// 43 characters of the URL-safe base64 alphabet, like a root-hash text.
std::string RootHashText(std::mt19937_64* random) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text(43, ' ');
  for (char& c : text) c = kAlphabet[(*random)() % 64];
  return text;
}

std::unique_ptr<base::ValueDict> BuildManifest(const char* directory, const char* name) {
  std::mt19937_64 random(kRecords);
  auto files = std::make_unique<base::ValueList>();
  char path[256];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(path, sizeof(path), "%s/%02d/%s_%06d.dat", directory, i % 97, name, i);
    auto record = std::make_unique<base::ValueDict>();
    record->PutText("path", path);
    record->PutText("root_hash", RootHashText(&random));
    files->Add(std::move(record));
  }
  auto manifest = std::make_unique<base::ValueDict>();
  manifest->PutInt("block_size", 4096);
  manifest->PutInt("hash_block_size", 4096);
  manifest->PutText("format", "treehash");
  manifest->Put("files", std::move(files));
  return manifest;
}

const base::ValueDict& AsciiManifest() {
  static const base::ValueDict* const manifest =
      BuildManifest("projects/payload/src", "module").release();
  return *manifest;
}

const base::ValueDict& NonAsciiManifest() {
  static const base::ValueDict* const manifest =
      BuildManifest("donn\xC3\xA9\x65s/\xE6\x97\xA5\xE6\x9C\xAC",
                    "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB")
          .release();
  return *manifest;
}

void Emit(benchmark::State& state, const base::ValueDict& manifest) {
  std::string text;
  for (auto _ : state) {
    if (!base::EmitJson(manifest, &text)) state.SkipWithError("emit failed");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The reference: the finished text copied into a buffer of its size.
void BM_CopyText(benchmark::State& state) {
  std::string text;
  base::EmitJson(AsciiManifest(), &text);
  std::vector<char> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_EmitJson(benchmark::State& state) { Emit(state, AsciiManifest()); }

void BM_EmitJsonNonAscii(benchmark::State& state) { Emit(state, NonAsciiManifest()); }

BENCHMARK(BM_CopyText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitJsonNonAscii)->Unit(benchmark::kMillisecond);

void PrintRatio(const bench::FastestRunReporter& fastest, const char* name) {
  const double rate = fastest.bytes_per_second(name);
  const double reference = fastest.bytes_per_second("BM_CopyText");
  if (rate == 0 || reference == 0) return;
  std::printf("%-20s %8.1f MB/s = %.4f of the copy's %.1f MB/s\n", name, rate / 1e6,
              rate / reference, reference / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bench::FastestRunReporter fastest;
  if (!bench::RunInterleaved(argc, argv, &fastest)) return 1;

  std::printf("\nBytes of JSON text per second, fastest repetition:\n");
  PrintRatio(fastest, "BM_EmitJson");
  PrintRatio(fastest, "BM_EmitJsonNonAscii");
  return 0;
}
