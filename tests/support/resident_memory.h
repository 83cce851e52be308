// The process's resident memory as /proc/self/status reports it, for the
// checks and benchmarks of how much of a transfer a process holds at once.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace vellari::test {

// A field of /proc/self/status in KiB: "VmRSS" (resident now) or "VmHWM"
// (the peak since the last reset); -1 when there is no such field.
inline long statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Starts the peak ("VmHWM") anew from the current resident set; false when
// the system refuses it.
inline bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace vellari::test
