// Shared by the benchmarks: pairs of a measured routine and its reference,
// run by Google Benchmark, and one printed ratio per pair at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vellari::bench {

// Keeps the time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

inline std::vector<std::pair<std::string, std::string>>& pairs() {
  static std::vector<std::pair<std::string, std::string>> p;
  return p;
}

// Registers `fn` as `name` and `ref` as `refName`, both over `bytes` bytes.
template <class Fn, class Ref>
void registerPair(const std::string& name, const std::string& refName, std::int64_t bytes, Fn fn, Ref ref) {
  benchmark::RegisterBenchmark(name.c_str(), [fn, bytes](benchmark::State& st) {
    for (auto _ : st) fn();
    st.SetBytesProcessed(st.iterations() * bytes);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(refName.c_str(), [ref, bytes](benchmark::State& st) {
    for (auto _ : st) ref();
    st.SetBytesProcessed(st.iterations() * bytes);
  })->Unit(benchmark::kMicrosecond);
  pairs().emplace_back(name, refName);
}

// Registers `fn` as `name`, compared with `refName` registered before.
template <class Fn>
void registerAgainst(const std::string& name, const std::string& refName, std::int64_t bytes, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), [fn, bytes](benchmark::State& st) {
    for (auto _ : st) fn();
    st.SetBytesProcessed(st.iterations() * bytes);
  })->Unit(benchmark::kMicrosecond);
  pairs().emplace_back(name, refName);
}

// Runs every registered benchmark and prints "ratio <name> to <ref> <x>".
inline int runAndPrintRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // after the console reporter's last colour code
  for (const auto& [name, ref] : pairs()) {
    auto a = reporter.seconds.find(name);
    auto b = reporter.seconds.find(ref);
    if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) continue;
    std::printf("ratio %-32s to %-36s %.4g\n", name.c_str(), ref.c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace vellari::bench
