// Opening addresses, device-owner authentication, system and app information.
#include "gtk_thread.h"
#include "platform_gtk.h"

#include "vellari/version.h"

#include <gio/gio.h>
#include <glib.h>
#include <polkit/polkit.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vellari::host {

// ---- opening addresses

namespace {

// Empty pieces are dropped: "a::b" gives "a" and "b". The loop also runs when start equals the
// size; after the last piece start is size + 1, which ends it. An empty value gives an empty list.
std::vector<std::string> splitBrowserList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) out.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Starts `argv` detached; true when the program could be started.
bool spawnDetached(const std::vector<std::string>& args) {
  // The pointers borrow the strings in `args`, which must stay unchanged until the spawn call
  // returns. The list ends with a null pointer because that is how the callee finds its end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* err = nullptr;
  // A bare program name is looked up in PATH. True only means that the program was launched: one
  // that starts and then exits with an error still counts as success.
  bool ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err);
  g_clear_error(&err);
  return ok;
}

// Tries the entries of BROWSER from left to right and stops at the first one that starts. False,
// also for an unset or empty variable, sends the caller on to the desktop's default handler.
bool openWithBrowserVariable(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  if (!browser || !*browser) return false;
  for (const auto& entry : splitBrowserList(browser)) {
    // The address goes in as one argument, never through a shell.
    std::vector<std::string> args;
    gint argc = 0;
    gchar** parsed = nullptr;
    // Splits the entry into words by shell quoting rules, without expanding variables or running
    // anything. An entry that cannot be split, for example one with an unclosed quote, is skipped
    // and the next one is tried.
    if (!g_shell_parse_argv(entry.c_str(), &argc, &parsed, nullptr)) continue;
    bool placed = false;
    for (int i = 0; i < argc; ++i) {
      std::string a = parsed[i];
      // The replacement happens inside the word, so "--url=%s" stays one argument whatever
      // characters the address holds. Only the first "%s" of a word is filled.
      if (auto pos = a.find("%s"); pos != std::string::npos) {
        a.replace(pos, 2, url);
        placed = true;
      }
      args.push_back(a);
    }
    g_strfreev(parsed);
    // An entry without "%s", such as a plain program name, gets the address as its last argument.
    if (!placed) args.push_back(url);
    if (spawnDetached(args)) return true;
  }
  return false;
}

}  // namespace

void GioUrlOpener::open(const std::string& url, platform::Completion<bool> done) {
  runOnGtk([url, done] {
    if (openWithBrowserVariable(url)) {
      done(nullptr, true);
      return;
    }
    // The C callback cannot capture, so the address and the completion travel in a heap pair. The
    // address is kept because the fallback in the callback needs it again.
    auto* boxed = new std::pair<std::string, platform::Completion<bool>>(url, done);
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
          // Takes the pair back at once, so it is freed however the callback ends.
          std::unique_ptr<std::pair<std::string, platform::Completion<bool>>> ctx(
              static_cast<std::pair<std::string, platform::Completion<bool>>*>(data));
          GError* err = nullptr;
          bool ok = g_app_info_launch_default_for_uri_finish(res, &err);
          g_clear_error(&err);
          // Last resort when GIO finds no handler or fails to launch it. GIO's error text is
          // dropped, so the caller learns of a failure through false and not through an exception.
          if (!ok) ok = spawnDetached({"xdg-open", ctx->first});
          ctx->second(nullptr, ok);
        },
        boxed);
  });
}

// ---- device-owner authentication

bool PolkitDeviceAuthenticator::isAvailable() {
  // The first call asks polkit and blocks until it answers; calls made meanwhile wait for that
  // result. It is then kept for the life of the process, so polkit starting or stopping later does
  // not change the answer.
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &err);
    if (authority) {
      // An authority object can exist while no polkit daemon runs. The owner of its bus name is
      // null in that case, so it is the owner that decides.
      char* owner = polkit_authority_get_owner(authority);
      available = owner != nullptr;
      g_free(owner);
      g_object_unref(authority);
    }
    g_clear_error(&err);
  });
  return available;
}

// The reason is not sent (see below): polkit shows the action's message.
void PolkitDeviceAuthenticator::authenticate(const std::string&, platform::Completion<bool> done) {
  struct Ctx {
    platform::Completion<bool> done;
  };
  // The completion passes through two asynchronous steps. Each callback takes ownership first, so
  // the context is freed on the early returns as well.
  auto* ctx = new Ctx{std::move(done)};
  polkit_authority_get_async(
      nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        GError* err = nullptr;
        PolkitAuthority* authority = polkit_authority_get_finish(res, &err);
        if (!authority) {
          std::string msg = err ? err->message : "polkit is not reachable";
          g_clear_error(&err);
          c->done(std::make_exception_ptr(platform::PlatformError(
                      "auth_unavailable", "device-owner authentication is not available: " + msg)),
                  false);
          return;
        }
        char* owner = polkit_authority_get_owner(authority);
        // Checked anew instead of relying on isAvailable, whose cached answer may be out of date
        // by now.
        if (!owner) {
          g_object_unref(authority);
          c->done(std::make_exception_ptr(platform::PlatformError(
                      "auth_unavailable", "device-owner authentication is not available: polkit is not running")),
                  false);
          return;
        }
        g_free(owner);
        // The subject is this process. Start time 0 makes polkit look the real one up; process id
        // and start time together tell it from a later process that reuses the id.
        PolkitSubject* subject = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
        // No details: polkit refuses details (a custom "polkit.message" among
        // them) from any caller that is neither root nor the action's owner, so
        // for a normal user the check itself would fail. The text the agent
        // shows is the action's own message, in the policy file.
        auto* cc = c.release();
        // The context now belongs to the inner callback, since the outer one returns before the
        // user has answered. The reference to `authority` is also kept until then.
        polkit_authority_check_authorization(
            authority, subject, kActionId, nullptr, POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION,
            nullptr,
            [](GObject* src, GAsyncResult* r, gpointer d) {
              std::unique_ptr<Ctx> c2(static_cast<Ctx*>(d));
              GError* e = nullptr;
              PolkitAuthorizationResult* result =
                  polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(src), r, &e);
              // Drops the authority reference obtained in the outer callback. It has to come after
              // the finish call, which still uses the object.
              g_object_unref(src);
              // No result means the check itself failed, which is reported as an error and not as
              // a refusal.
              if (!result) {
                std::string msg = e ? e->message : "no answer";
                g_clear_error(&e);
                c2->done(std::make_exception_ptr(platform::PlatformError(
                             "auth_unavailable", "device-owner authentication failed: " + msg)),
                         false);
                return;
              }
              bool authorized = polkit_authorization_result_get_is_authorized(result);
              bool challenge = polkit_authorization_result_get_is_challenge(result);
              bool dismissed = polkit_authorization_result_get_dismissed(result);
              g_object_unref(result);
              // The order matters: dismissal is tested before challenge, so a user who closed the
              // prompt is reported as "CANCELED" even if both flags are set.
              if (authorized) {
                c2->done(nullptr, true);
              } else if (dismissed) {
                c2->done(std::make_exception_ptr(
                             platform::PlatformError("CANCELED", "User canceled authentication")),
                         false);
              } else if (challenge) {
                // Interaction was allowed but nobody asked the user: there is
                // no authentication agent in this session.
                c2->done(std::make_exception_ptr(platform::PlatformError(
                             "no_auth_agent",
                             "no authentication agent answered, so the device owner could not be verified")),
                         false);
              } else {
                // A plain refusal is a valid answer: false without an exception. Callers must
                // therefore look at both arguments of the completion.
                c2->done(nullptr, false);
              }
            },
            cc);
        g_object_unref(subject);
      },
      ctx);
}

// ---- system and app information

platform::DeviceLocale parseLocaleName(const std::string& raw) {
  platform::DeviceLocale l;
  // Encoding and modifier are cut off first: "de_DE.UTF-8@euro" becomes "de_DE".
  std::string name = raw.substr(0, raw.find_first_of(".@"));
  // These names carry no language, so the default, unfilled locale is returned.
  if (name.empty() || name == "C" || name == "POSIX") return l;
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at "_" and "-" alike, so "zh_Hant_TW" and "zh-Hant-TW" both give three parts. There is
  // always at least one part, which parts[0] below relies on.
  while (start <= name.size()) {
    size_t end = name.find_first_of("_-", start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  l.languageCode = parts[0];
  for (auto& ch : l.languageCode) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // Parts are told apart by length. In "zh_Hant_TW" the four letters become the script and "TW"
    // the country. A script counts only before the country; parts that fit neither rule are
    // ignored.
    if (p.size() == 4 && l.scriptCode.empty() && l.countryCode.empty()) {
      l.scriptCode = p;
      l.scriptCode[0] = char(std::toupper(static_cast<unsigned char>(l.scriptCode[0])));
    } else if ((p.size() == 2 || p.size() == 3) && l.countryCode.empty()) {
      l.countryCode = p;
      for (auto& ch : l.countryCode) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    }
  }
  return l;
}

std::string HostSystemInfo::localeName() {
  // Read once, as the session started the program: the app's own language
  // changes LANGUAGE later, and that is not the device's.
  static const std::string name = [] {
    // GLib lists the names by preference and owns the array, so the first one is copied and
    // nothing is freed.
    const char* const* names = g_get_language_names();
    std::string first = names && names[0] ? names[0] : "";
    return first.substr(0, first.find_first_of(".@"));
  }();
  return name;
}

platform::DeviceLocale HostSystemInfo::locale() { return parseLocaleName(localeName()); }

std::string HostSystemInfo::osVersion() {
  // Returns an allocated string, or null when the system does not state the name; g_free accepts
  // both.
  char* pretty = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME);
  std::string out = pretty ? pretty : "Linux";
  g_free(pretty);
  return out;
}

std::string HostSystemInfo::applicationSupportDirectory() {
  // The override is used exactly as given, without the application folder appended. An empty value
  // counts as unset.
  const char* override_ = std::getenv("VELLARI_APP_SUPPORT_DIR");
  if (override_ && *override_) return override_;
  return std::string(g_get_user_data_dir()) + "/com.brightquarry.pembrik";
}

std::string HostSystemInfo::temporaryDirectory() { return g_get_tmp_dir(); }

std::optional<std::string> HostSystemInfo::downloadsDirectory() {
  // Null when no download folder is configured for the user. GLib owns the string, so it is
  // copied.
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return std::string(d);
  return std::nullopt;
}

std::string HostAppInfo::appName() { return "vellari"; }
std::string HostAppInfo::packageName() { return "com.brightquarry.pembrik"; }
// The updater takes this and the build number as the running version when it looks for a newer
// item.
std::string HostAppInfo::version() { return VELLARI_VERSION; }
std::string HostAppInfo::buildNumber() { return VELLARI_BUILD_NUMBER; }

}  // namespace vellari::host
