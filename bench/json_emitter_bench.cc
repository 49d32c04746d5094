// Speed of EmitJson on a manifest of 100,000 file records against a plain
// memcpy of the same text into a buffer of its size, measured in the same
// run. A second tree whose paths are mostly non-ASCII shows the cost of
// decoding every multi-byte sequence. Figures are printed at the end as the
// ratio of bytes per second to the copy's, each from the fastest of the
// benchmark's repetitions; absolute speeds depend on the machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_emitter.h"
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

std::unique_ptr<base::ValueDict> BuildManifest(const char* directory,
                                               const char* name) {
  std::mt19937_64 random(kRecords);
  auto files = std::make_unique<base::ValueList>();
  char path[256];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(path, sizeof(path), "%s/%02d/%s_%06d.dat", directory,
                  i % 97, name, i);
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

void BM_EmitJsonNonAscii(benchmark::State& state) {
  Emit(state, NonAsciiManifest());
}

BENCHMARK(BM_CopyText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitJsonNonAscii)->Unit(benchmark::kMillisecond);

// Shows the usual table and keeps, per benchmark, the fastest repetition's
// bytes per second: the one least disturbed by everything else running.
class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      auto [it, inserted] =
          fastest_.try_emplace(run.run_name.function_name, rate->second.value);
      if (!inserted && rate->second.value > it->second) {
        it->second = rate->second.value;
      }
    }
  }
  const std::map<std::string, double>& fastest() const { return fastest_; }

 private:
  std::map<std::string, double> fastest_;
};

void PrintRatio(const std::map<std::string, double>& fastest,
                const char* name) {
  const auto it = fastest.find(name);
  const auto reference = fastest.find("BM_CopyText");
  if (it == fastest.end() || reference == fastest.end()) return;
  std::printf("%-20s %8.1f MB/s = %.4f of the copy's %.1f MB/s\n", name,
              it->second / 1e6, it->second / reference->second,
              reference->second / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // Short repetitions in random order, so that a change of clock speed or
  // of load spreads over all benchmarks. Flags given later win.
  std::vector<char*> args = {argv[0]};
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=10";
  char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.end(), {interleave, repetitions, min_time});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nBytes of JSON text per second, fastest repetition:\n");
  PrintRatio(reporter.fastest(), "BM_EmitJson");
  PrintRatio(reporter.fastest(), "BM_EmitJsonNonAscii");
  return 0;
}
