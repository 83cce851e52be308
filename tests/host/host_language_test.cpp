#include "platform_gtk.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vellari::host {
namespace {

// GTK's own texts (the file dialogs' buttons) follow the app's language both
// ways, also where the session's locale is not installed (setlocale then
// leaves "C", in which gettext ignores LANGUAGE), and a switch back is not
// answered from gettext's cache.
TEST(ToolkitLanguage, GtkTextsFollowTheAppsLanguageBothWays) {
  if (!std::filesystem::exists("/usr/share/locale/zh_CN/LC_MESSAGES/gtk40.mo")) {
    GTEST_SKIP() << "GTK's Chinese translations are not installed";
  }
  const char* language = std::getenv("LANGUAGE");
  const std::optional<std::string> savedLanguage = language ? std::optional<std::string>(language) : std::nullopt;
  const std::string savedMessages = std::setlocale(LC_MESSAGES, nullptr);
  bindtextdomain("gtk40", "/usr/share/locale");
  bind_textdomain_codeset("gtk40", "UTF-8");

  std::setlocale(LC_MESSAGES, "C");
  keepLanguageVariable();
  ASSERT_NE(std::getenv("LANGUAGE"), nullptr);
  const char* steps[][2] = {{"zh", "取消(_C)"}, {"en", "_Cancel"}, {"zh", "取消(_C)"}, {"en", "_Cancel"}};
  for (const auto& [code, cancel] : steps) {
    ASSERT_TRUE(useToolkitLanguage(code)) << code;
    EXPECT_STREQ(g_dgettext("gtk40", "_Cancel"), cancel) << code;
  }
  EXPECT_STREQ(g_dgettext("gtk40", "Other Locations"), "Other Locations");
  ASSERT_TRUE(useToolkitLanguage("zh"));
  EXPECT_STREQ(g_dgettext("gtk40", "Other Locations"), "其他位置");

  if (savedLanguage) {
    setenv("LANGUAGE", savedLanguage->c_str(), 1);
  } else {
    unsetenv("LANGUAGE");
  }
  std::setlocale(LC_MESSAGES, savedMessages.c_str());
}

}  // namespace
}  // namespace vellari::host
