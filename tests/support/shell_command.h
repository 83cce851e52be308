// Running a shell command from a test or benchmark and reading what it
// prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vellari::test {

struct ShellResult {
  // The exit status; -1 when the command could not start or did not exit.
  int status = -1;
  // Its standard output (add " 2>&1" to the command for its errors too).
  std::string output;
};

inline ShellResult runShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int rc = ::pclose(p);
  r.status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

}  // namespace vellari::test
