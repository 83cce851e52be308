// Shared by the benchmarks that drive outside programs (servers, reference
// tools): running a shell command and reading what it prints.
#pragma once

#include <cstdio>
#include <string>

namespace vellari::bench {

// The standard output of `cmd` run by the shell; empty when it cannot start.
inline std::string captureCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace vellari::bench
