/*
 * Holds the settings as one JSON object in memory and brings the file in line after each change.
 * The free routines at the end await getInstance, which loads the file through init_ and hands out
 * the one store kept in the registry, then call its getters or setters. A setter changes the map
 * first and then awaits save_, so readers see the new value before it is on disk. Standard
 * exceptions while loading or saving are printed and go no further, whereas a getter that meets a
 * value of the wrong kind throws PrefTypeError.
 */
#include "utils/shared_perf.h"

#include "utils/file.h"
#include "utils/file_unchanged.h"
#include "utils/json_text.h"
#include "utils/text.h"

#include "runtime/async.h"
#include "services/pathservice/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vellari {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kFileName = "app_preferences.json";

// Reads errno, so it has to follow the failing call directly, before another call can overwrite
// it.
[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwErrno("cannot open file", path);
  std::ostringstream ss;
  // For an empty file this sets the failbit of ss, not of in, so the result is an empty text and
  // no error.
  ss << in.rdbuf();
  if (in.bad()) throwErrno("cannot read file", path);
  return ss.str();
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps an unreadable settings file under a new name, so that the next save
// cannot overwrite what the user had.
void moveAside(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and is moved as
  // well.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  std::string base = path + ".corrupt-" + utcStamp();
  std::string target = base;
  // The stamp counts whole seconds, and rename silently replaces an existing target. A second move
  // within one second therefore tries base, then base-1, base-2 and so on until a name is free.
  for (int i = 1; fs::exists(fs::symlink_status(target, ec)); ++i) {
    target = base + "-" + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) throwErrno("cannot move unreadable file aside", path);
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "a text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a decimal number";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    default: return "another kind of value";
  }
}

// The store behind the free routines; one per process.
class CustomPrefs_ {
 public:
  static Task<std::shared_ptr<CustomPrefs_>> getInstance();
  static void forget();

  std::optional<std::string> getString(const std::string& key) const {
    auto it = values_.find(key);
    // A stored null reads as absent, not as a value of the wrong kind.
    if (it == values_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      throw PrefTypeError("setting \"" + key + "\" holds " + kindName(*it) + ", not a text");
    }
    return it->get<std::string>();
  }

  std::optional<std::int64_t> getInt(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) {
      // is_number_integer also covers unsigned values. One above 9223372036854775807 would come
      // out negative from the conversion below, so it is refused.
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw PrefTypeError("setting \"" + key + "\" holds an integer too large to read");
      }
      return it->get<std::int64_t>();
    }
    throw PrefTypeError("setting \"" + key + "\" holds " + kindName(*it) + ", not an integer");
  }

  // Whether the file now holds the change (a failed write leaves it in memory).
  Task<bool> setString(std::string key, std::string value) {
    // In an ordered_json an existing key keeps its place and a new one is appended.
    values_[key] = std::move(value);
    bool saved = co_await save_();
    co_return saved;
  }

  Task<void> setInt(std::string key, std::int64_t value) {
    values_[key] = value;
    // The result is dropped: after a failed write the integer lives in memory, and only the
    // printed line tells of it.
    co_await save_();
  }

  Task<void> remove(std::string key) {
    values_.erase(key);
    co_await save_();
  }

  std::vector<std::string> getKeys() const {
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    for (auto it = values_.begin(); it != values_.end(); ++it) keys.push_back(it.key());
    return keys;
  }

 private:
  CustomPrefs_() = default;

  Task<void> init_();
  Task<bool> save_();

  Json values_ = Json::object();
  // Stays unset when the directory lookup fails; the settings then live in memory only.
  std::optional<std::string> file_;
  bool loaded_ = false;
  // Set when the file existed but could not be read or decoded: it is moved
  // aside before the first save.
  bool keepAside_ = false;
  // Held through the whole of save_, including moving the old file aside.
  AsyncMutex saveMutex_;
};

struct Registry {
  std::shared_ptr<CustomPrefs_> instance;
  SharedPending<std::shared_ptr<CustomPrefs_>> pending;
};

// Allocated once and never deleted, so it stays usable while other statics are destroyed at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

Task<std::shared_ptr<CustomPrefs_>> CustomPrefs_::getInstance() {
  auto& reg = registry();
  auto prefs = co_await reg.pending.get([]() -> Task<std::shared_ptr<CustomPrefs_>> {
    // Fetched again instead of captured: a coroutine lambda's captures live in the closure object,
    // which may be gone by the time the body resumes.
    auto& r = registry();
    // The constructor is private, which rules out make_shared.
    if (!r.instance) r.instance.reset(new CustomPrefs_());
    // This copy keeps the store alive across the await even if forget() clears the registry
    // meanwhile.
    auto inst = r.instance;
    co_await inst->init_();
    co_return inst;
  });
  co_return prefs;
}

// Both parts must go: an instance left behind has loaded_ set, and init_ would return without
// reading the file. Callers still holding the old store keep it alive.
void CustomPrefs_::forget() {
  auto& reg = registry();
  reg.pending.reset();
  reg.instance.reset();
}

Task<void> CustomPrefs_::init_() {
  if (loaded_) co_return;
  bool fileExists = false;
  try {
    std::string dir = co_await localPathService().getAppDocumentsDirectory();
    std::string path = dir + "/" + kFileName;
    // Set before the file is read, so that later saves have a path even when reading fails.
    file_ = path;
    std::error_code ec;
    fileExists = fs::exists(fs::symlink_status(path, ec));
    if (fileExists) {
      // Unlike symlink_status this follows links: a link to a regular file passes, a directory or
      // a dangling link is refused.
      if (!fs::is_regular_file(path, ec)) throw std::runtime_error(path + " is not a regular file");
      std::string text = readWholeFile(path);
      // An empty file counts as no settings yet, so it is not moved aside.
      if (!text.empty()) {
        Json decoded = parseJsonText(text);
        if (!decoded.is_object()) {
          throw std::runtime_error(std::string("the settings file holds ") + kindName(decoded) +
                                   ", not an object");
        }
        // Replaced only once the whole text is decoded and known to be an object; a failure before
        // this leaves the map empty.
        values_ = std::move(decoded);
      }
    }
  } catch (const std::exception& e) {
    std::cout << "CustomPrefs init error: " << e.what() << std::endl;
    // False when the directory lookup itself failed, as there is then no file to keep.
    keepAside_ = fileExists;
  }
  // Set after a failure too, so a broken file is not read again by this store.
  loaded_ = true;
}

Task<bool> CustomPrefs_::save_() {
  // One save at a time; each encodes the map as it is when its turn comes, so
  // the last one to run writes the latest map.
  auto guard = co_await saveMutex_.lock();
  if (!file_) co_return true;
  try {
    // The flag falls only after the move succeeded. If moveAside throws, nothing is written over
    // the unreadable file and the next save tries the move again.
    if (keepAside_) {
      moveAside(*file_);
      keepAside_ = false;
    }
    // Compact output; bytes that are not valid UTF-8 become the replacement character, where the
    // default handler would throw and fail the save.
    std::string text = values_.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A file that holds the text already is left as it is: rewriting the
    // same bytes would only wait for the disk.
    if (holdsAsWritten(*file_, text)) co_return true;
    writeFileAtomically(*file_, text);
    co_return true;
  } catch (const std::exception& e) {
    std::cout << "CustomPrefs save error: " << e.what() << std::endl;
  }
  co_return false;
}

// Keys of the store itself; they never belong to an account.
bool isStoreKey(const std::string& key) {
  // Without this list the underscore rule would let an account "uid" claim "current_uid".
  return key == "current_uid" || key == "app_locale" || key == "window_size" ||
         key == "config_storage";
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True when `uid` occurs in `text` bounded on each side by the text's start
// or end or by "_".
bool containsWhole(const std::string& text, const std::string& uid) {
  // Goes on after a hit that is not bounded: for uid "1" in "a1_1" the first hit follows "a" and
  // fails, the second follows "_" and counts.
  for (std::size_t p = text.find(uid); p != std::string::npos; p = text.find(uid, p + 1)) {
    bool left = p == 0 || text[p - 1] == '_';
    std::size_t end = p + uid.size();
    bool right = end == text.size() || text[end] == '_';
    if (left && right) return true;
  }
  return false;
}

std::string formatDouble(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Plain notation from 1e-6 up to but not including 1e21, and for zero; NaN and the infinities
  // take the other branch and are replaced below.
  bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // 64 characters hold that in either form.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string s(buf, res.ptr);
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
  if (fixed) {
    // 1000 comes out as "1000" and becomes "1000.0"; 740.5 stays as it is.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Exponents without zero padding: 1e-7, 1e+21.
  auto e = s.find('e');
  // to_chars pads the exponent to two digits: "1e-07" splits into "1", "-" and "07", and is joined
  // again as "1e-7".
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  char sign = exp[0];
  std::string digits = exp.substr(1);
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  return mant + "e" + sign + digits;
}

std::optional<double> parseNumber(std::string_view s) {
  s = trimAscii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", hence the test for a finite value.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

bool prefKeyBelongsToUser(const std::string& key, const std::string& uid) {
  if (uid.empty() || isStoreKey(key)) return false;
  // Here the id follows without a separator, so the underscore rule at the end could not find it.
  if (key == "auth_token" + uid) return true;
  // Keys whose form fixes where the account id stands are matched by form, so
  // that another account's key or a channel id can never be taken for `uid`.
  for (const char* prefix : {"sync_last_time_", "sync_storage_size_", "device_auth_cache_until_"}) {
    if (startsWith(key, prefix)) return key.size() == std::strlen(prefix) + uid.size() &&
                                        key.compare(std::strlen(prefix), uid.size(), uid) == 0;
  }
  // In "sync_manifest_7_42" the account is 7; 42 is the channel and must not match as an account.
  if (startsWith(key, "sync_manifest_")) return startsWith(key, "sync_manifest_" + uid + "_");
  // The exact match was tested above, so what is left belongs to another id: "auth_token_7" is not
  // a key of account "7".
  if (startsWith(key, "auth_token")) return false;
  // "<owner>_webview__<id>" belongs to its owner, whatever the id holds.
  if (!startsWith(key, "webview__")) {
    auto marker = key.find("_webview__");
    // "12_webview__34" has its marker at 2, so it matches uid "12" and never "34".
    if (marker != std::string::npos && marker > 0) return key.compare(0, marker, uid) == 0 &&
                                                            marker == uid.size();
  }
  return containsWhole(key, uid);
}

// The key is taken by value because the coroutine may suspend before using it, when a reference to
// a caller's temporary would dangle.
Task<std::optional<std::string>> getPrefStringValue(std::string key) {
  auto prefs = co_await CustomPrefs_::getInstance();
  co_return prefs->getString(key);
}

Task<void> setPrefStringValue(std::string key, std::string value) {
  auto prefs = co_await CustomPrefs_::getInstance();
  co_await prefs->setString(std::move(key), std::move(value));
}

Task<bool> storePrefStringValue(std::string key, std::string value) {
  auto prefs = co_await CustomPrefs_::getInstance();
  bool saved = co_await prefs->setString(std::move(key), std::move(value));
  co_return saved;
}

Task<std::optional<std::int64_t>> getPrefIntValue(std::string key) {
  auto prefs = co_await CustomPrefs_::getInstance();
  co_return prefs->getInt(key);
}

Task<void> setPrefIntValue(std::string key, std::int64_t value) {
  auto prefs = co_await CustomPrefs_::getInstance();
  co_await prefs->setInt(std::move(key), value);
}

Task<void> removePrefValue(std::string key) {
  auto prefs = co_await CustomPrefs_::getInstance();
  co_await prefs->remove(std::move(key));
}

Task<std::vector<std::string>> getPrefKeys() {
  auto prefs = co_await CustomPrefs_::getInstance();
  co_return prefs->getKeys();
}

Task<std::string> getCurrentUid() {
  auto prefs = co_await CustomPrefs_::getInstance();
  auto uid = prefs->getString("current_uid");
  co_return uid ? *uid : std::string("localuser");
}

Task<void> removeUserRelatedPrefValues(std::string uid) {
  auto prefs = co_await CustomPrefs_::getInstance();
  std::vector<std::string> matching;
  for (const auto& key : prefs->getKeys()) {
    if (prefKeyBelongsToUser(key, uid)) matching.push_back(key);
  }
  // Removal runs over a collected list of copies, since each remove changes the map and may
  // suspend, letting other code change it too.
  for (const auto& key : matching) co_await prefs->remove(key);
}

Task<std::optional<std::string>> getAppLocale() {
  auto v = co_await getPrefStringValue("app_locale");
  co_return v;
}

Task<void> setAppLocale(std::string code) { co_await setPrefStringValue("app_locale", std::move(code)); }

Task<std::optional<WindowSizeValue>> getWindowSize() {
  auto prefs = co_await CustomPrefs_::getInstance();
  std::optional<std::string> text;
  try {
    text = prefs->getString("window_size");
  } catch (const PrefTypeError&) {
    // Start-up falls back to the default size rather than failing.
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  auto comma = text->find(',');
  if (comma == std::string::npos) co_return std::nullopt;
  // A third field is ignored: "800,600,1" has commas at 3 and 7, so the height is the 3 characters
  // "600".
  auto second = text->find(',', comma + 1);
  auto width = parseNumber(std::string_view(*text).substr(0, comma));
  auto height = parseNumber(std::string_view(*text).substr(
      comma + 1, second == std::string::npos ? std::string::npos : second - comma - 1));
  if (!width || !height) co_return std::nullopt;
  co_return WindowSizeValue{*width, *height};
}

// A size of 1280 by 720.5 gives "1280.0,720.5", which getWindowSize reads back to the same
// doubles.
std::string formatWindowSize(WindowSizeValue size) {
  return formatDouble(size.width) + "," + formatDouble(size.height);
}

Task<void> updateWindowSize(WindowSizeValue size) {
  co_await setPrefStringValue("window_size", formatWindowSize(size));
}

void resetPrefsForTests() { CustomPrefs_::forget(); }

}  // namespace vellari
