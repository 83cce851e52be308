// Running a list of jobs with a bounded number of them under way at once, on
// the awaiting coroutine's executor (the app loop): several network waits
// overlap while the loop itself stays single-threaded.
#pragma once

#include "runtime/task.h"

#include <cstddef>
#include <functional>

namespace vellari {

// Runs job(0) to job(count - 1), starting them in index order, with at most
// `limit` (at least one) of them under way at once, and returns once every
// started job has finished. After a job fails, no further job starts; the
// first failure is raised after the jobs still running have finished, so that
// nothing a job refers to goes away while it runs.
Task<void> forEachBounded(std::size_t count, std::size_t limit, std::function<Task<void>(std::size_t)> job);

}  // namespace vellari
