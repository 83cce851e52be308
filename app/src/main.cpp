// The library's entry routine.
#include "vellari/entry.h"

#include "runtime/app_loop.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

#include <iostream>

namespace vellari {

// Start-up as far as the foundation goes: logger, language, settings.
Task<void> appMain() {
  initLoger();
  auto locale = co_await getAppLocale();
  if (!locale) {
    auto device = platform::current().systemInfo->locale();
    std::string code = device.languageCode == "zh" ? "zh" : "en";
    co_await setAppLocale(code);
    locale = code;
  }
  loger().info("vellari started, locale " + *locale);
}

}  // namespace vellari

extern "C" int vellari_app_main(vellari::platform::Platform* platform) {
  try {
    if (platform) vellari::platform::setPlatform(*platform);
    vellari::runSync([] { return vellari::appMain(); });
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vellari: start-up failed: " << e.what() << std::endl;
    return 1;
  }
}

extern "C" void vellari_app_shutdown() { vellari::AppLoop::instance().stop(); }
