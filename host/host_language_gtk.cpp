// The app's language on the host side: the texts the host draws itself, and
// the toolkit's own texts (GTK's and libadwaita's, through gettext).
#include "gtk_thread.h"
#include "platform_gtk.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// glibc's generation counter of gettext's lookup cache: raising it makes the
// next lookup read LANGUAGE again (GNU gettext's documented way of changing
// the language of a running program).
extern "C" int _nl_msg_cat_cntr;

namespace vellari::host {

namespace {

// gettext ignores LANGUAGE while the messages locale is "C" (or "POSIX").
bool messagesLocaleHonoursLanguage() {
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  return current && std::strcmp(current, "C") != 0 && std::strcmp(current, "POSIX") != 0;
}

}  // namespace

void keepLanguageVariable() {
  // Later changes then replace the variable's value in place; adding it
  // while other threads read the environment would grow the array under them.
  const char* now = std::getenv("LANGUAGE");
  setenv("LANGUAGE", now ? now : "", 0);
}

bool useToolkitLanguage(const std::string& languageCode) {
  const bool chinese = languageCode == "zh";
  bool follows = messagesLocaleHonoursLanguage();
  // The session's locale may not exist on this system (setlocale then left
  // "C"): any UTF-8 locale lets LANGUAGE choose the translations. C.UTF-8 is
  // part of glibc; the others only when generated.
  for (const char* name : {"C.UTF-8", chinese ? "zh_CN.UTF-8" : "en_US.UTF-8"}) {
    if (follows) break;
    follows = std::setlocale(LC_MESSAGES, name) != nullptr;
  }
  if (!follows) {
    static bool told = false;
    if (!std::exchange(told, true)) {
      std::fprintf(stderr, "vellari: no UTF-8 locale is installed; the file dialogs' own texts stay in English\n");
    }
    return false;
  }
  setenv("LANGUAGE", chinese ? "zh_CN:zh" : "en", 1);
  ++_nl_msg_cat_cntr;
  return true;
}

void GtkHostLanguage::setLanguage(const std::string& languageCode, const platform::HostTexts& texts) {
  {
    std::lock_guard lock(mu_);
    code_ = languageCode;
    texts_ = texts;
  }
  runOnGtk([this, languageCode] {
    useToolkitLanguage(languageCode);
    if (onChanged) onChanged();
  });
}

platform::HostTexts GtkHostLanguage::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::string GtkHostLanguage::languageCode() const {
  std::lock_guard lock(mu_);
  return code_;
}

platform::HostTexts textsOf(const std::shared_ptr<GtkHostLanguage>& language) {
  return language ? language->texts() : platform::HostTexts{};
}

}  // namespace vellari::host
