/*
 * Holds the English texts, picks the translation table for a locale, and keeps the process-wide
 * current locale with its listeners. A table checks its entries against the key list while it is
 * built, so a finished table has a text entry for each key. A change of locale goes through
 * LocaleSettings::apply, which builds the table, stores the locale, hands the texts to the
 * platform's host and calls the listeners last. t() looks up the current locale at each call.
 */
#include "i18n/strings.h"

#include "utils/text.h"
#include "vellari/platform/platform.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace vellari {

// Defined in strings_zh.cpp.
const Translations& translationsZh();

namespace {

// Built at the first call and then shared; the language makes this initialization safe against
// concurrent first calls. A wrong key list makes the constructor throw out of that call, and the
// next call tries again. Marks such as {keys} and APP_NAME are stored as plain text; nothing is
// filled in here.
const Translations& translationsEn() {
  static const Translations table(AppLocale::en, {
          {"ok", "Confirm"},
          {"cancel", "Cancel"},
          {"sync_status_init", "Sync"},
          {"sync_status_success", "Sync Complete"},
          {"sync_status_failed", "Sync Failed"},
          {"sync_status_paused", "Sync Paused"},
          {"sync_status_unenabled", "Sync Not Enabled"},
          {"sync_status_syncing", "Syncing"},
          {"sync_errorCode_system", "System error, please try again later"},
          {"sync_errorCode_unauthorized", "Session expired, please sign in again"},
          {"sync_errorCode_official_oss_service_err", "Official sync source error, please try again later"},
          {"sync_errorCode_sync_alioss_bucket_notfound_err", "Aliyun OSS bucket not found, please check the configuration"},
          {"sync_errorCode_sync_channel_notConfigured", "Sync channel not configured, please enable a sync source first"},
          {"sync_errorCode_sync_remote_service_err", "Sync source request failed, please check the sync source configuration or network"},
          {"sync_errorCode_sync_remote_file_corrupted", "Remote sync file is corrupted or incomplete, please reset the affected remote file"},
          {"sync_errorCode_sync_remote_payload_err", "Remote sync payload type is invalid, please check the affected remote file"},
          {"sync_errorCode_sync_encrypt_err", "Failed to encrypt or upload sync data"},
          {"sync_errorCode_sync_decrypt_err", "Failed to decrypt sync data, please confirm the account and sync source are correct"},
          {"sync_errorCode_sync_unexpected_err", "Unexpected sync error"},
          {"sync_errorCode_invalid_path_component", "A synced item has an invalid name and was skipped"},
          {"sync_errorCode_page_id_conflict", "A page with the same id belongs to another account on this device"},
          {"sync_errorCode_folder_id_conflict", "A folder with the same id belongs to another account on this device"},
          {"sync_errorCode_sync_target_changed", "The account or sync source changed during the sync, please sync again"},
          {"sync_errorCode_sync_get_snapshot_err", "Failed to read the sync records on this device"},
          {"sync_errorCode_sync_save_snapshot_err", "Failed to save the sync records on this device, please check the free disk space"},
          {"sync_errorCode_sync_remote_asset_missing", "A page's attached file is missing on the sync source; the page is synced again once the file is there"},
          {"sync_errorCode_sync_asset_upload_unconfirmed", "The sync source did not store an attached file as it was sent; the page is uploaded again by the next sync"},
          {"storage_errorCode_storage_write_err", "The setting could not be saved, please check the free disk space"},
          {"sync_errorDetail_title", "Details"},
          {"sync_errorDetail_stage", "Stage"},
          {"sync_errorDetail_origin", "Sync source"},
          {"sync_errorDetail_operation", "Operation"},
          {"sync_errorDetail_path", "Path"},
          {"sync_errorDetail_byteLength", "Bytes"},
          {"sync_errorDetail_statusCode", "Status code"},
          {"sync_errorDetail_cause", "Cause"},
          {"page_secdocs_devicAuthReson", "Unlock to view encrypted data"},
          {"error_s3_config", "S3 config missing required fields: region/signRegion/signatureRegion"},
          {"error_s3_config_keys", "S3 config missing required fields: {keys}"},
          {"error_azure_config_keys", "Azure Blob config missing required fields: {keys}"},
          {"error_r2_config_keys", "Cloudflare R2 config missing required fields: {keys}"},
          {"error_hxs_config_keys", "Harbinex HXS config missing required fields: {keys}"},
          {"error_cos_config_keys", "Tencent COS config missing required fields: {keys}"},
          {"download_done", "Download Complete"},
          {"local_user", "Local User"},
          {"weekday_sun", "Sun"},
          {"weekday_mon", "Mon"},
          {"weekday_tue", "Tue"},
          {"weekday_wed", "Wed"},
          {"weekday_thu", "Thu"},
          {"weekday_fri", "Fri"},
          {"weekday_sat", "Sat"},
          {"error_files_filenames_match", "files and filenames count must match"},
          {"debug_tab_operation", "Operation"},
          {"debug_tab_log", "Log"},
          {"debug_close", "Close"},
          {"debug_view_db_dir", "View DB Directory"},
          {"debug_clear_db", "Clear Database"},
          {"debug_clear_docs", "Clear Documents"},
          {"debug_test_sync", "Test Sync Algorithm"},
          {"debug_no_log", "No Log"},
          {"app_title_zh", "vellari"},
          {"host_menu_about", "About APP_NAME"},
          {"host_menu_hide", "Hide APP_NAME"},
          {"host_menu_quit", "Quit APP_NAME"},
          {"host_menu_edit", "Edit"},
          {"host_menu_undo", "Undo"},
          {"host_menu_redo", "Redo"},
          {"host_menu_cut", "Cut"},
          {"host_menu_copy", "Copy"},
          {"host_menu_paste", "Paste"},
          {"host_menu_select_all", "Select All"},
          {"host_menu_window", "Window"},
          {"host_menu_minimize", "Minimize"},
          {"host_menu_zoom", "Zoom"},
          {"host_menu_close", "Close"},
          {"host_menu_help", "Help"},
          {"host_menu_app_help", "APP_NAME Help"},
          {"host_update_available_title", "A new version is available"},
          {"host_update_available_body", "{name} {version} is available; you have {current}."},
          {"host_update_download_from", "Download it from:"},
          {"host_update_later", "Later"},
          {"host_update_open_page", "Open download page"},
          {"host_update_current_title", "You're up to date"},
          {"host_update_current_body", "{name} {current} is the newest version."},
          {"host_dialog_ok", "OK"},
          {"host_dialog_cancel", "Cancel"},
          {"host_dialog_open_title", "Open"},
          {"host_dialog_save_title", "Save File"},
  });
  return table;
}

}  // namespace

// The position of a name in this array is also the index of its text in texts_, so the constructor
// and operator[] both count through it.
const std::array<std::string_view, kTranslationKeyCount> kTranslationKeys = {
#define VELLARI_KEY_NAME(k) #k,
    VELLARI_TRANSLATION_KEYS(VELLARI_KEY_NAME)
#undef VELLARI_KEY_NAME
};

std::string_view languageCode(AppLocale locale) { return locale == AppLocale::zh ? "zh" : "en"; }

std::string toString(AppLocale locale) { return "AppLocale." + std::string(languageCode(locale)); }

// Entries may come in any order, since each text is stored at the index of its key and not at its
// place in the list. Together the two loops make sure that each key has exactly one entry;
// otherwise the constructor throws std::logic_error and there is no table.
Translations::Translations(AppLocale locale, const std::vector<Entry>& entries) : locale_(locale) {
  std::array<bool, kTranslationKeyCount> seen{};
  for (const auto& e : entries) {
    std::size_t i = 0;
    while (i < kTranslationKeyCount && kTranslationKeys[i] != e.key) ++i;
    // An unknown key leaves i at kTranslationKeyCount, one past the end of seen, so the range test
    // must come before seen[i].
    if (i == kTranslationKeyCount || seen[i]) {
      throw std::logic_error("translation table: unknown or repeated key " + std::string(e.key));
    }
    seen[i] = true;
    texts_[i] = std::string(e.text);
  }
  // Absence is judged by seen and not by the text, so an entry with an empty text is accepted. The
  // error names the first missing key in list order.
  for (std::size_t i = 0; i < kTranslationKeyCount; ++i) {
    if (!seen[i]) throw std::logic_error("translation table: missing key " + std::string(kTranslationKeys[i]));
  }
}

// Compares the key with each name in turn, with exact letter case, and returns a copy of the text.
// An unknown key gives nullopt, which a caller can tell from a key whose text is empty.
std::optional<std::string> Translations::operator[](std::string_view key) const {
  for (std::size_t i = 0; i < kTranslationKeyCount; ++i) {
    if (kTranslationKeys[i] == key) return texts_[i];
  }
  return std::nullopt;
}

const Translations& buildSync(AppLocale locale) {
  return locale == AppLocale::zh ? translationsZh() : translationsEn();
}

// Awaits nothing itself. The pointer refers to the shared table that buildSync returns, so the
// caller must not delete it.
Task<const Translations*> build(AppLocale locale) { co_return &buildSync(locale); }

// Copies the menu, update and dialog texts into the platform's structure. Nothing is put in place
// of APP_NAME, {name}, {version} or {current} here. A field of HostTexts without an assignment
// below keeps its default, so a new host text needs both a key in the tables and a line here.
platform::HostTexts hostTextsOf(const Translations& table) {
  platform::HostTexts out;
  out.menuAbout = table.host_menu_about();
  out.menuHide = table.host_menu_hide();
  out.menuQuit = table.host_menu_quit();
  out.menuEdit = table.host_menu_edit();
  out.menuUndo = table.host_menu_undo();
  out.menuRedo = table.host_menu_redo();
  out.menuCut = table.host_menu_cut();
  out.menuCopy = table.host_menu_copy();
  out.menuPaste = table.host_menu_paste();
  out.menuSelectAll = table.host_menu_select_all();
  out.menuWindow = table.host_menu_window();
  out.menuMinimize = table.host_menu_minimize();
  out.menuZoom = table.host_menu_zoom();
  out.menuClose = table.host_menu_close();
  out.menuHelp = table.host_menu_help();
  out.menuAppHelp = table.host_menu_app_help();
  out.updateAvailableTitle = table.host_update_available_title();
  out.updateAvailableBody = table.host_update_available_body();
  out.updateDownloadFrom = table.host_update_download_from();
  out.updateLater = table.host_update_later();
  out.updateOpenPage = table.host_update_open_page();
  out.upToDateTitle = table.host_update_current_title();
  out.upToDateBody = table.host_update_current_body();
  out.dialogOk = table.host_dialog_ok();
  out.dialogCancel = table.host_dialog_cancel();
  out.openFileTitle = table.host_dialog_open_title();
  out.saveFileTitle = table.host_dialog_save_title();
  return out;
}

// ---- AppLocaleUtils ----

const AppLocaleUtils& AppLocaleUtils::instance() {
  static const AppLocaleUtils utils;
  return utils;
}

// supportedLocales() keeps this order, so English comes first there as well.
const std::vector<AppLocale>& AppLocaleUtils::locales() const {
  static const std::vector<AppLocale> all = {AppLocale::en, AppLocale::zh};
  return all;
}

// Only the language is filled in; the other two parts stay empty.
std::vector<platform::DeviceLocale> AppLocaleUtils::supportedLocales() const {
  std::vector<platform::DeviceLocale> out;
  for (AppLocale l : locales()) out.push_back({std::string(languageCode(l)), "", ""});
  return out;
}

// The language code alone decides, in any letter case: "ZH" gives zh whatever the country, and
// "fr" falls back to baseLocale().
AppLocale AppLocaleUtils::fromDeviceLocale(const platform::DeviceLocale& locale) const {
  return toLowerAscii(locale.languageCode) == "zh" ? AppLocale::zh : baseLocale();
}

AppLocale AppLocaleUtils::parse(std::string_view localeText) const {
  platform::DeviceLocale l;
  // Keeps what stands before the first "-" or "_": "zh-Hant_TW" becomes "zh". Without a separator
  // find_first_of gives npos and substr takes the whole text; an empty text ends at baseLocale().
  l.languageCode = std::string(localeText.substr(0, localeText.find_first_of("-_")));
  return fromDeviceLocale(l);
}

// ---- LocaleSettings ----

namespace {

// The two atomics are read without the lock. They are stored one after the other, so a reader on
// another thread must not take them as one consistent pair.
struct LocaleState {
  std::atomic<AppLocale> current{AppLocale::en};
  std::atomic<bool> followsDevice{false};
  std::mutex mu;  // guards the listeners
  std::vector<std::pair<std::size_t, LocaleSettings::Listener>> listeners;
  // Also used only with mu held. Ids are not handed out again, even after resetForTest, so an
  // outdated id cannot remove somebody else's listener.
  std::size_t nextId = 1;
};

// Never deleted, so the state can still be used while other static objects are destroyed at exit.
LocaleState& state() {
  static LocaleState* s = new LocaleState();
  return *s;
}

}  // namespace

LocaleSettings& LocaleSettings::instance() {
  static LocaleSettings* settings = new LocaleSettings();
  return *settings;
}

AppLocale LocaleSettings::currentLocale() const { return state().current.load(); }

// The reference stays with the table of the locale read now. A caller that keeps it across a
// change goes on showing the old language, so ask again after a change.
const Translations& LocaleSettings::translations() const { return buildSync(currentLocale()); }

bool LocaleSettings::followsDeviceLocale() const { return state().followsDevice.load(); }

// The common path of setLocale and useDeviceLocale. If building the table throws, it does so
// before any store, and the locale and the follow flag stay as they were.
void LocaleSettings::apply(AppLocale locale, bool followDevice) {
  auto& s = state();
  buildSync(locale);  // the table is ready before anyone sees the new locale
  s.followsDevice = followDevice;
  // exchange stores the new locale and gives back the one it replaced in a single step, so of two
  // concurrent calls each compares with the value it really replaced.
  AppLocale previous = s.current.exchange(locale);
  // The host is optional; without one only the stored locale and the listeners are served.
  if (auto host = platform::current().hostLanguage) {
    host->setLanguage(std::string(languageCode(locale)), hostTextsOf(buildSync(locale)));
  }
  // Stands after the host call, so the host gets its texts even when the locale stays the same,
  // while listeners hear only of real changes. With English current, useDeviceLocale on an English
  // device sets the follow flag and updates the host but calls no listener.
  if (previous == locale) return;
  // The listeners are copied under the lock and called after its release, because a listener that
  // calls addListener or removeListener would otherwise block on mu. As a result, a listener
  // removed after the copy may still be called once, so what it captures must outlive that call,
  // and one added meanwhile waits for the next change.
  std::vector<Listener> toCall;
  {
    std::lock_guard lock(s.mu);
    for (const auto& [id, l] : s.listeners) toCall.push_back(l);
  }
  // Runs on the thread that called apply, in order of registration. An exception from one listener
  // reaches the caller of apply and the rest are not called.
  for (const auto& l : toCall) l(locale);
}

// An explicit choice ends following the device, even when it names the locale already in use.
AppLocale LocaleSettings::setLocale(AppLocale locale) {
  apply(locale, false);
  return locale;
}

// Asks the platform at each call, unlike deviceLocale() in the constants, which keeps its first
// answer. Nothing here watches the device for later changes; picking one up takes another call.
AppLocale LocaleSettings::useDeviceLocale() {
  auto info = platform::current().systemInfo;
  AppLocale locale = AppLocaleUtils::instance().fromDeviceLocale(info->locale());
  apply(locale, true);
  return locale;
}

// The new listener is not called for the current locale, so the caller reads that itself. The
// returned id is the only handle for removing it.
std::size_t LocaleSettings::addListener(Listener listener) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::size_t id = s.nextId++;
  s.listeners.emplace_back(id, std::move(listener));
  return id;
}

// An id that is unknown or already removed changes nothing.
void LocaleSettings::removeListener(std::size_t id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::erase_if(s.listeners, [id](const auto& entry) { return entry.first == id; });
}

// Goes around apply: neither the host nor the listeners are told, and the listeners are dropped.
void LocaleSettings::resetForTest() {
  auto& s = state();
  s.current = AppLocale::en;
  s.followsDevice = false;
  std::lock_guard lock(s.mu);
  s.listeners.clear();
}

const Translations& t() { return LocaleSettings::instance().translations(); }

}  // namespace vellari
