// The app's own texts in English and Chinese, the current locale and the
// switch between them. The web application has texts of its own; these are
// the few the native side shows (sync status and errors, dialog buttons,
// the device-authentication reason, missing-configuration messages).
#pragma once

#include "runtime/task.h"
#include "vellari/platform/host_language.h"
#include "vellari/platform/system_info.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

// The supported locales, in this order.
enum class AppLocale { en, zh };

// "en" or "zh": what the app sends as its language.
std::string_view languageCode(AppLocale locale);
// "AppLocale.en" or "AppLocale.zh".
std::string toString(AppLocale locale);

// Every key of the tables; both tables hold exactly these keys.
#define VELLARI_TRANSLATION_KEYS(X)                                                            \
  X(ok) X(cancel)                                                                              \
  X(sync_status_init) X(sync_status_success) X(sync_status_failed) X(sync_status_paused)       \
  X(sync_status_unenabled) X(sync_status_syncing)                                              \
  X(sync_errorCode_system) X(sync_errorCode_unauthorized)                                      \
  X(sync_errorCode_official_oss_service_err) X(sync_errorCode_sync_alioss_bucket_notfound_err) \
  X(sync_errorCode_sync_channel_notConfigured) X(sync_errorCode_sync_remote_service_err)       \
  X(sync_errorCode_sync_remote_file_corrupted) X(sync_errorCode_sync_remote_payload_err)       \
  X(sync_errorCode_sync_encrypt_err) X(sync_errorCode_sync_decrypt_err)                        \
  X(sync_errorCode_sync_unexpected_err)                                                        \
  X(sync_errorCode_invalid_path_component) X(sync_errorCode_page_id_conflict)                  \
  X(sync_errorCode_folder_id_conflict)                                                         \
  X(sync_errorCode_sync_target_changed)                                                        \
  X(sync_errorCode_sync_get_snapshot_err) X(sync_errorCode_sync_save_snapshot_err)            \
  X(sync_errorCode_sync_remote_asset_missing) X(sync_errorCode_sync_asset_upload_unconfirmed) \
  X(storage_errorCode_storage_write_err)                                                       \
  X(sync_errorDetail_title) X(sync_errorDetail_stage) X(sync_errorDetail_origin)               \
  X(sync_errorDetail_operation) X(sync_errorDetail_path) X(sync_errorDetail_byteLength)        \
  X(sync_errorDetail_statusCode) X(sync_errorDetail_cause)                                     \
  X(page_secdocs_devicAuthReson)                                                               \
  X(error_s3_config) X(error_s3_config_keys) X(error_azure_config_keys)                        \
  X(error_r2_config_keys) X(error_hxs_config_keys) X(error_cos_config_keys)                    \
  X(download_done) X(local_user)                                                               \
  X(weekday_sun) X(weekday_mon) X(weekday_tue) X(weekday_wed) X(weekday_thu) X(weekday_fri)    \
  X(weekday_sat)                                                                               \
  X(error_files_filenames_match)                                                               \
  X(debug_tab_operation) X(debug_tab_log) X(debug_close) X(debug_view_db_dir)                  \
  X(debug_clear_db) X(debug_clear_docs) X(debug_test_sync) X(debug_no_log)                     \
  X(app_title_zh)                                                                              \
  X(host_menu_about) X(host_menu_hide) X(host_menu_quit) X(host_menu_edit) X(host_menu_undo)   \
  X(host_menu_redo) X(host_menu_cut) X(host_menu_copy) X(host_menu_paste)                      \
  X(host_menu_select_all) X(host_menu_window) X(host_menu_minimize) X(host_menu_zoom)          \
  X(host_menu_close) X(host_menu_help) X(host_menu_app_help) X(host_update_available_title)    \
  X(host_update_available_body) X(host_update_download_from) X(host_update_later)              \
  X(host_update_open_page) X(host_update_current_title) X(host_update_current_body)            \
  X(host_dialog_ok) X(host_dialog_cancel) X(host_dialog_open_title) X(host_dialog_save_title)

enum class TranslationKey : std::size_t {
#define VELLARI_KEY_ENUM(k) k,
  VELLARI_TRANSLATION_KEYS(VELLARI_KEY_ENUM)
#undef VELLARI_KEY_ENUM
};

inline constexpr std::size_t kTranslationKeyCount = 0
#define VELLARI_KEY_COUNT(k) +1
    VELLARI_TRANSLATION_KEYS(VELLARI_KEY_COUNT)
#undef VELLARI_KEY_COUNT
    ;

// The key names, in table order.
extern const std::array<std::string_view, kTranslationKeyCount> kTranslationKeys;

// One locale's table. The texts with "{keys}" are completed by their callers
// (the names of the missing fields joined by "/"); the host's update texts
// carry "{name}", "{version}" and "{current}", which the host fills in; no
// other text has a placeholder.
class Translations {
 public:
  struct Entry {
    std::string_view key;
    std::string_view text;
  };
  // `entries` must name every key exactly once (std::logic_error otherwise).
  Translations(AppLocale locale, const std::vector<Entry>& entries);

  AppLocale locale() const { return locale_; }

  // The text of `key` (exact, case-sensitive match), or nullopt for a key
  // that is not in the table. There is no fallback to another locale or to
  // the key itself.
  std::optional<std::string> operator[](std::string_view key) const;

#define VELLARI_KEY_GETTER(k) \
  const std::string& k() const { return texts_[static_cast<std::size_t>(TranslationKey::k)]; }
  VELLARI_TRANSLATION_KEYS(VELLARI_KEY_GETTER)
#undef VELLARI_KEY_GETTER

 private:
  AppLocale locale_;
  std::array<std::string, kTranslationKeyCount> texts_;
};

// The table of a locale. The Chinese table is built on its first use; that
// is in memory and cheap, so `buildSync` never has to wait for it and
// `build` completes at once.
const Translations& buildSync(AppLocale locale);
Task<const Translations*> build(AppLocale locale);

// The texts the host draws itself (its menu, the update offer, its dialogs'
// defaults), from `table`.
platform::HostTexts hostTextsOf(const Translations& table);

// The locale utilities: base locale en, locales [en, zh].
class AppLocaleUtils {
 public:
  static const AppLocaleUtils& instance();

  AppLocale baseLocale() const { return AppLocale::en; }
  const std::vector<AppLocale>& locales() const;
  // The toolkit locales of `locales()`, in that order (language codes only).
  std::vector<platform::DeviceLocale> supportedLocales() const;
  // The language decides: "zh" (any case, with any script or country) gives
  // zh, every other language the base locale.
  AppLocale fromDeviceLocale(const platform::DeviceLocale& locale) const;
  // The same for a locale text such as "zh-Hant-TW", "zh_CN" or "fr".
  AppLocale parse(std::string_view localeText) const;

 private:
  AppLocaleUtils() = default;
};

// The process's locale state: the current locale (en until start-up sets it)
// and its table. Changed on the app loop only; read from anywhere.
class LocaleSettings {
 public:
  using Listener = std::function<void(AppLocale)>;

  static LocaleSettings& instance();

  AppLocale currentLocale() const;
  const Translations& translations() const;
  // True after useDeviceLocale, until setLocale.
  bool followsDeviceLocale() const;

  // Makes `locale` current and stops following the device locale. Returns it.
  AppLocale setLocale(AppLocale locale);
  // Makes the locale chosen from the platform's device locale current.
  AppLocale useDeviceLocale();

  // Both also tell the platform's host language (when there is one) the
  // locale and its host texts, even when the locale stays the same, so that
  // start-up tells the host once whatever the locale.
  //
  // Listeners are called (on the caller's thread, after the change) whenever
  // the current locale changes; the root view subscribes to rebuild.
  std::size_t addListener(Listener listener);
  void removeListener(std::size_t id);

  // Back to en, not following the device, no listeners. For tests.
  static void resetForTest();

 private:
  LocaleSettings() = default;
  void apply(AppLocale locale, bool followDevice);
};

// The current locale's table.
const Translations& t();

}  // namespace vellari
