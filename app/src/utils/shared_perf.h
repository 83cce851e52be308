// The settings store: one flat JSON object in app_preferences.json in the
// application-support directory. Every other part of the app reaches it only
// through the free routines below.
#pragma once

#include "runtime/app_loop.h"

#include <optional>
#include <string>

namespace vellari {

struct WindowSizeValue {
  double width = 0;
  double height = 0;
};

// The text under `key`, or nullopt when it is absent or null.
Task<std::optional<std::string>> getPrefStringValue(std::string key);
// Stores the text under `key` (a new key goes to the end) and rewrites the file.
Task<void> setPrefStringValue(std::string key, std::string value);
Task<std::optional<std::int64_t>> getPrefIntValue(std::string key);
Task<void> setPrefIntValue(std::string key, std::int64_t value);
// Removes `key` and rewrites the file. It is not an error if the key did not exist.
Task<void> removePrefValue(std::string key);
// The value of current_uid, or "localuser" when it is absent.
Task<std::string> getCurrentUid();
// Removes every key in which `uid` stands as a whole: bounded on each side by
// the key's start or end or by "_", or the key is exactly "auth_token" + uid.
Task<void> removeUserRelatedPrefValues(std::string uid);
Task<std::optional<std::string>> getAppLocale();
Task<void> setAppLocale(std::string code);
// Nullopt when window_size is absent or does not hold two numbers.
Task<std::optional<WindowSizeValue>> getWindowSize();
// Stores "width,height", each as the shortest decimal with at least one
// fractional digit (1000.0,740.0).
Task<void> updateWindowSize(WindowSizeValue size);

// True when `key` names account `uid` as a whole (the rule of
// removeUserRelatedPrefValues).
bool prefKeyBelongsToUser(const std::string& key, const std::string& uid);

// Forgets the loaded store so that the next use loads the file again. For
// tests, which point the application-support directory elsewhere.
void resetPrefsForTests();

}  // namespace vellari
