// The library's own implementations of the services that every host may
// leave out: system info from the environment, app info from the build, and
// the crash-report file backend.
#pragma once

#include "vellari/platform/platform.h"

namespace vellari {

std::shared_ptr<platform::SystemInfo> makeDefaultSystemInfo();
std::shared_ptr<platform::AppInfo> makeDefaultAppInfo();
// Writes every event as one JSON line to `<app support>/crash_reports.jsonl`
// (private to the user). No hosted service exists on this platform.
std::shared_ptr<platform::CrashReporter> makeFileCrashReporter();

}  // namespace vellari
