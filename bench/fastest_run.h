// Running benchmarks on a shared, noisy machine: every benchmark in short
// repetitions, all of them interleaved in random order, so that a change
// of clock speed or of load spreads over all of them instead of favouring
// whichever ran first; and for each, the fastest repetition kept, the one
// least disturbed by everything else running. Figures are then quoted as
// ratios between benchmarks of the same run.
#ifndef BENCH_FASTEST_RUN_H_
#define BENCH_FASTEST_RUN_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Shows the usual table and keeps, per benchmark function, the fastest
// repetition's time per iteration and its best "bytes_per_second".
class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
        continue;
      }
      const std::string& name = run.run_name.function_name;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      all_seconds_[name].push_back(seconds);
      auto [time, new_time] = seconds_.try_emplace(name, seconds);
      if (!new_time && seconds < time->second) time->second = seconds;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      auto [best, new_rate] = bytes_per_second_.try_emplace(name, rate->second.value);
      if (!new_rate && rate->second.value > best->second) best->second = rate->second.value;
    }
  }

  // 0 for a benchmark that did not run (or reported no rate).
  double seconds(const std::string& name) const { return Find(seconds_, name); }
  double bytes_per_second(const std::string& name) const { return Find(bytes_per_second_, name); }
  // The median repetition's time per iteration; 0 as above.
  double median_seconds(const std::string& name) const {
    const auto it = all_seconds_.find(name);
    if (it == all_seconds_.end() || it->second.empty()) return 0;
    std::vector<double> times = it->second;
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  }

 private:
  static double Find(const std::map<std::string, double>& map, const std::string& name) {
    const auto it = map.find(name);
    return it == map.end() ? 0 : it->second;
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> bytes_per_second_;
  std::map<std::string, std::vector<double>> all_seconds_;
};

// Runs every registered benchmark as described above; flags given on the
// command line come after the defaults and win. False on unknown flags.
inline bool RunInterleaved(int argc, char** argv, FastestRunReporter* reporter) {
  std::vector<char*> args = {argv[0]};
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=10";
  static char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.end(), {interleave, repetitions, min_time});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace bench

#endif  // BENCH_FASTEST_RUN_H_
