// The library's entry routine, which the host loads by name and runs.
#pragma once

#include "vellari/platform/platform.h"

extern "C" {
// Runs the app's start-up on the app loop with the host's services. Returns
// at once; start-up continues on the app loop. Returns 0 on success.
int vellari_app_main(vellari::platform::Platform* platform);
// Stops the app loop; the host calls it when the process is about to exit.
void vellari_app_shutdown();
}
