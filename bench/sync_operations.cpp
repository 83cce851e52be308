// Resolving three snapshots of 100,000 items each (the base, the local
// database, the target) into push and apply operations, against a reference
// measured in the same run: building a hash map of the same items by id,
// which any matching by id has to do at least once. A ratio far above a
// small constant means the matching went quadratic.
#include "runtime/allocator.h"
#include "services/sync/core/utils/operation.h"

#include "bench_ratio.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace vellari;

namespace {

constexpr std::size_t kItems = 100000;

std::string idOf(std::size_t i) { return "0b6f3c1e-8a4d-4f2b-9c7e-" + std::to_string(1000000000000 + i); }
std::string timeOf(int n) { return "2026-03-" + std::to_string(10 + n) + " 12:00:00"; }

// Each side drops, changes and adds about 5% of the items, in its own order.
SnapshotStateModel variant(const SnapshotStateModel& base, std::uint32_t seed, std::size_t firstNewId, int newTime) {
  std::mt19937 rng(seed);
  SnapshotStateModel out;
  out.snapshots.reserve(base.snapshots.size());
  for (const SnapshotModel& item : base.snapshots) {
    std::uint32_t roll = rng() % 100;
    if (roll < 5) continue;
    out.snapshots.push_back(roll < 10 ? SnapshotModel{item.id, timeOf(newTime)} : item);
  }
  while (out.snapshots.size() < kItems) {
    out.snapshots.push_back({idOf(firstNewId++), timeOf(newTime)});
  }
  std::shuffle(out.snapshots.begin(), out.snapshots.end(), rng);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  // Static, so that the registered closures reach them without copies.
  static SnapshotStateModel base;
  for (std::size_t i = 0; i < kItems; ++i) base.snapshots.push_back({idOf(i), timeOf(0)});
  static SnapshotStateModel local = variant(base, 1, kItems, 1);
  static SnapshotStateModel server = variant(base, 2, 2 * kItems, 2);

  ResolvedOperation resolved =
      getResolvedOperation(getOperationFromSnapshots(base, local), getOperationFromSnapshots(base, server));
  std::printf("three snapshots of %zu items: push %zu/%zu/%zu, apply %zu/%zu/%zu (insert/update/delete)\n", kItems,
              resolved[0].insert.size(), resolved[0].update.size(), resolved[0].delete_.size(),
              resolved[1].insert.size(), resolved[1].update.size(), resolved[1].delete_.size());

  std::int64_t bytes = 0;
  for (const auto* s : {&base, &local, &server}) {
    for (const SnapshotModel& item : s->snapshots) bytes += static_cast<std::int64_t>(item.id.size() + item.utime.size());
  }
  vellari::bench::registerPair(
      "getResolvedOperation/3x100k", "hash map of the same items/3x100k", bytes,
      [] {
        SyncOperationModel localOperation = getOperationFromSnapshots(base, local);
        SyncOperationModel serverOperation = getOperationFromSnapshots(base, server);
        ResolvedOperation r = getResolvedOperation(std::move(localOperation), std::move(serverOperation));
        benchmark::DoNotOptimize(r);
      },
      [] {
        std::unordered_map<std::string, std::string> byId;
        for (const auto* s : {&base, &local, &server}) {
          for (const SnapshotModel& item : s->snapshots) byId.emplace(item.id, item.utime);
        }
        benchmark::DoNotOptimize(byId);
      });
  return vellari::bench::runAndPrintRatios(argc, argv);
}
