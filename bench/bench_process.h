// Shared by the benchmarks that drive outside programs (servers, reference
// tools): running a shell command and reading what it prints.
#pragma once

#include "support/shell_command.h"

#include <string>

namespace vellari::bench {

// The standard output of `cmd` run by the shell; empty when it cannot start.
inline std::string captureCommand(const std::string& cmd) { return test::runShell(cmd).output; }

}  // namespace vellari::bench
