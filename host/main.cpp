// The vellari host: loads libApp.so and runs its entry routine.
#include "vellari/entry.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  void* lib = dlopen(VELLARI_LIB_NAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "vellari: cannot load %s: %s\n", VELLARI_LIB_NAME, dlerror());
    return 1;
  }
  using MainFn = int (*)(vellari::platform::Platform*);
  using ShutdownFn = void (*)();
  auto appMain = reinterpret_cast<MainFn>(dlsym(lib, "vellari_app_main"));
  auto shutdown = reinterpret_cast<ShutdownFn>(dlsym(lib, "vellari_app_shutdown"));
  if (!appMain || !shutdown) {
    std::fprintf(stderr, "vellari: %s has no entry routine\n", VELLARI_LIB_NAME);
    return 1;
  }
  int rc = appMain(nullptr);
  shutdown();
  return rc;
}
