// The vellari program.
#include "host_app.h"

// Runs the host with default options and returns its exit status.
int main(int argc, char** argv) {
  vellari::host::HostApp app(vellari::host::HostOptions{});
  return app.run(argc, argv);
}
