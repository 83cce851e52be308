// Shared by the benchmarks: pairs of a measured routine and its reference,
// run by Google Benchmark, and one printed ratio per pair at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Every registered routine by name, for the interleaved rounds of the ratios.
inline std::map<std::string, std::function<void()>>& routines() {
  static std::map<std::string, std::function<void()>> r;
  return r;
}

template <class Fn>
void registerOne(const std::string& name, std::int64_t bytes, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), [fn, bytes](benchmark::State& st) {
    for (auto _ : st) fn();
    st.SetBytesProcessed(st.iterations() * bytes);
  })->Unit(benchmark::kMicrosecond);
  routines()[name] = fn;
}

// Registers `fn` as `name` and `ref` as `refName`, both over `bytes` bytes.
template <class Fn, class Ref>
void registerPair(const std::string& name, const std::string& refName, std::int64_t bytes, Fn fn, Ref ref) {
  registerOne(name, bytes, fn);
  registerOne(refName, bytes, ref);
  pairs().emplace_back(name, refName);
}

// Registers `fn` as `name`, compared with `refName` registered before.
template <class Fn>
void registerAgainst(const std::string& name, const std::string& refName, std::int64_t bytes, Fn fn) {
  registerOne(name, bytes, fn);
  pairs().emplace_back(name, refName);
}

// About how long the rounds of one pair take together.
inline constexpr double kPairSeconds = 3.0;

// The time over which the rounds of the pairs measuring `name` are spread,
// where it is not kPairSeconds.
inline std::map<std::string, double>& pairSeconds() {
  static std::map<std::string, double> s;
  return s;
}

// Spreads the rounds of every pair that measures `name` over about
// `seconds`. For a routine that hands work between threads: on a virtual
// machine its speed changes in spells of a few seconds (the host placing
// the threads' processors nearer to or further from each other, it seems),
// and the rounds of a short pair may all fall into one spell.
inline void spreadRounds(const std::string& name, double seconds) { pairSeconds()[name] = seconds; }

// The ratio of a pair, measured in rounds that take turns (the routine
// first, then the reference first, ...), each running both for about the
// same time: on a machine whose speed drifts, measured one after the other
// the two would meet different spells of it. The median of the rounds'
// ratios, and their lowest and highest.
struct RoundRatio {
  double median = 0, low = 0, high = 0;
  int rounds = 0;
};

inline RoundRatio interleavedRatio(const std::function<void()>& fn, double fnSeconds, const std::function<void()>& ref,
                                   double refSeconds, double pairBudget = kPairSeconds) {
  using Clock = std::chrono::steady_clock;
  constexpr double kRoundSeconds = 0.05;   // of each routine in a round
  auto timesFor = [&](double per) { return std::max(1, static_cast<int>(kRoundSeconds / std::max(per, 1e-9))); };
  const int nFn = timesFor(fnSeconds), nRef = timesFor(refSeconds);
  const double roundCost = nFn * fnSeconds + nRef * refSeconds;
  // At most 7 rounds a second: the rounds of short routines are not cut
  // shorter than kRoundSeconds.
  const int most = std::max(3, static_cast<int>(7 * pairBudget));
  const int rounds = std::clamp(static_cast<int>(pairBudget / std::max(roundCost, 1e-9)), 3, most) | 1;
  auto timeOf = [](const std::function<void()>& f, int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(Clock::now() - t0).count() / n;
  };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = timeOf(fn, nFn);
      b = timeOf(ref, nRef);
    } else {
      b = timeOf(ref, nRef);
      a = timeOf(fn, nFn);
    }
    if (b > 0) ratios.push_back(a / b);
  }
  RoundRatio out;
  if (ratios.empty()) return out;
  std::sort(ratios.begin(), ratios.end());
  out.median = ratios[ratios.size() / 2];
  out.low = ratios.front();
  out.high = ratios.back();
  out.rounds = static_cast<int>(ratios.size());
  return out;
}

// Routines held to a time of their own rather than to a reference: name ->
// the seconds a call may take.
inline std::map<std::string, double>& fixedTargets() {
  static std::map<std::string, double> t;
  return t;
}

// Prints, besides the pairs' ratios, "ratio <name> to <seconds>_s <x>" with
// x the median time of a call of `name` over `seconds` (at most 1 when the
// routine meets its time).
inline void holdToSeconds(const std::string& name, double seconds) { fixedTargets()[name] = seconds; }

// The median time of calls of `fn` over about `budget` seconds (at least 5 calls).
inline double medianSeconds(const std::function<void()>& fn, double budget = kPairSeconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  const auto start = Clock::now();
  while (times.size() < 5 || std::chrono::duration<double>(Clock::now() - start).count() < budget) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (times.size() >= 1000) break;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs every registered benchmark and prints "ratio <name> to <ref> <x>" for
// each pair that ran, x from interleaved rounds (interleavedRatio), and the
// ratio of each routine held to a time of its own (holdToSeconds).
inline int runAndPrintRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // after the console reporter's last colour code
  for (const auto& [name, ref] : pairs()) {
    auto a = reporter.seconds.find(name);
    auto b = reporter.seconds.find(ref);
    if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) continue;
    auto spread = pairSeconds().find(name);
    RoundRatio r = interleavedRatio(routines()[name], a->second, routines()[ref], b->second,
                                    spread == pairSeconds().end() ? kPairSeconds : spread->second);
    std::printf("ratio %-32s to %-36s %.4g  (%d rounds, %.3g to %.3g)\n", name.c_str(), ref.c_str(), r.median,
                r.rounds, r.low, r.high);
    std::fflush(stdout);
  }
  for (const auto& [name, limit] : fixedTargets()) {
    if (!reporter.seconds.count(name)) continue;
    const double t = medianSeconds(routines()[name]);
    char ref[32];
    std::snprintf(ref, sizeof ref, "%g_s", limit);
    std::printf("ratio %-32s to %-36s %.4g  (median %.4g s)\n", name.c_str(), ref, t / limit, t);
    std::fflush(stdout);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace vellari::bench
