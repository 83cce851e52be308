// Shared by the benchmarks that drive outside programs (servers, reference
// tools): running a shell command and reading what it prints.
#pragma once

#include "support/shell_command.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellari::bench {

// The standard output of `cmd` run by the shell; empty when it cannot start.
inline std::string captureCommand(const std::string& cmd) { return test::runShell(cmd).output; }

// Writes a curl config (for `curl -K file`) that makes one request per
// section, in order, over the one connection curl keeps, each as `user`
// with errors shown and the reply dropped. A section holds the request's own
// lines ("request = MKCOL", "upload-file = ...", "url = ...").
inline void writeCurlRequests(const std::filesystem::path& file, const std::string& user, const std::string& password,
                              const std::vector<std::string>& sections) {
  std::ofstream conf(file);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) conf << "next\n";
    conf << "user = \"" << user << ":" << password << "\"\nsilent\nshow-error\nfail\noutput = /dev/null\n"
         << sections[i];
  }
}

}  // namespace vellari::bench
