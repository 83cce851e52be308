// The settings store: one flat JSON object in app_preferences.json in the
// application-support directory. Every other part of the app reaches it only
// through the free routines below.
#pragma once

#include "runtime/task.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellari {

// Raised by the getters when the key holds a value of another kind (a text
// read as an integer, or an integer read as a text).
class PrefTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct WindowSizeValue {
  double width = 0;
  double height = 0;
};

// The text under `key`, or nullopt when it is absent or null.
Task<std::optional<std::string>> getPrefStringValue(std::string key);
// Stores the text under `key` (a new key goes to the end) and rewrites the file.
Task<void> setPrefStringValue(std::string key, std::string value);
// The same, telling whether the file now holds it: false when writing the
// file failed (the value then lives in memory only, as with the above).
Task<bool> storePrefStringValue(std::string key, std::string value);
// The integer under `key`, or nullopt when it is absent or null.
Task<std::optional<std::int64_t>> getPrefIntValue(std::string key);
Task<void> setPrefIntValue(std::string key, std::int64_t value);
// Removes `key` and rewrites the file. It is not an error if the key did not exist.
Task<void> removePrefValue(std::string key);
// The value of current_uid, or "localuser" when it is absent.
Task<std::string> getCurrentUid();
// Removes every key that belongs to account `uid` (see prefKeyBelongsToUser)
// and rewrites the file after each removal.
Task<void> removeUserRelatedPrefValues(std::string uid);
// The stored keys in file order (keys loaded from the file first, then keys
// added since).
Task<std::vector<std::string>> getPrefKeys();
Task<std::optional<std::string>> getAppLocale();
Task<void> setAppLocale(std::string code);
// Nullopt when window_size is absent or does not hold two numbers.
Task<std::optional<WindowSizeValue>> getWindowSize();
// Stores "width,height", each as the shortest decimal with at least one
// fractional digit (1000.0,740.0).
Task<void> updateWindowSize(WindowSizeValue size);

// True when `key` names account `uid` as a whole (the rule of
// removeUserRelatedPrefValues): `uid` stands in the key bounded on each side
// by the key's start or end or by "_", or the key is exactly "auth_token" +
// uid. Keys of a fixed form are matched by that form: sync_last_time_<uid>,
// sync_storage_size_<uid> and device_auth_cache_until_<uid> exactly,
// sync_manifest_<uid>_<channel> by the id after the prefix, and
// <owner>_webview__<id> only when the owner is uid. The store's own keys
// (current_uid, app_locale, window_size, config_storage) and an empty uid
// never match.
bool prefKeyBelongsToUser(const std::string& key, const std::string& uid);

// "width,height" as updateWindowSize stores it.
std::string formatWindowSize(WindowSizeValue size);

// Forgets the loaded store so that the next use loads the file again. For
// tests, which point the application-support directory elsewhere.
void resetPrefsForTests();

}  // namespace vellari
