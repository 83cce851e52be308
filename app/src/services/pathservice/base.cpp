/*
 * Turns an account id and a page id into paths below the account's base directory and creates the
 * directories on the way. Ids are checked to be single file names before they are joined into a
 * path, so they cannot lead out of their level. The getters are built on getBasePath and
 * ensureDirExists, which are virtual: a subclass chooses the root and whether directories are made
 * at all, while the layout stays the same.
 */
#include "services/pathservice/base.h"

#include "utils/exception.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vellari {

namespace {

// Makes one directory level private to the user; an existing directory is
// left as it is (its mode included).
void makeLevel(const std::string& level) {
  if (::mkdir(level.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    // EEXIST also comes back when the name belongs to a file, so it counts as success only for a
    // directory or a link to one. This also covers a level that someone else created after
    // ensureDirExists looked for it.
    std::error_code ec;
    if (std::filesystem::is_directory(level, ec)) return;
    err = ENOTDIR;
  }
  throw std::filesystem::filesystem_error("cannot create directory", level,
                                          std::error_code(err, std::generic_category()));
}

}  // namespace

bool isSafePathComponent(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length is given because the set contains a NUL, where a view made from the plain literal
  // would end. Without it an id with an embedded NUL would pass and be cut short by the C file
  // calls.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void requireSafePathComponent(const std::string& id, const char* what) {
  if (isSafePathComponent(id)) return;
  std::string shown;
  // A NUL is shown as a backslash and a zero, so the message does not end early when read as a C
  // string.
  for (char c : id) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw AppException("invalid_path_component",
                     std::string(what) + " is not a valid file name: \"" + shown +
                         "\" (it must be one non-empty name without \"/\", \"\\\" or NUL, "
                         "and not \".\" or \"..\")");
}

Task<void> BasePathService::ensureDirExists(std::string path) {
  // Level by level rather than create_directories, so that every level the
  // app creates is private to the user from the start.
  std::string prefix;
  std::size_t pos = 0;
  // For "/a/b" the empty piece before the first slash is skipped, then "/a" and "/a/b" are looked
  // at in turn. Doubled and trailing slashes give empty pieces too and are skipped. The bound
  // includes path.size() so that a path ending in a slash also finishes cleanly.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    if (next > pos) {
      struct stat st {};
      // stat follows links, so a level that is a link to a directory is accepted and not created.
      bool exists = ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!exists) makeLevel(prefix);
    }
    pos = next + 1;
  }
  co_return;
}

// A file directly below one directory level of the account's base, with that
// level created.
Task<std::string> BasePathService::fileUnder(std::string uid, const char* dir, const char* file) {
  // Checked here as well as in getBasePath, since an override of that method need not check.
  requireSafePathComponent(uid, "account id");
  std::string base = co_await getBasePath(uid);
  std::string level = base + "/" + dir;
  co_await ensureDirExists(level);
  co_return level + "/" + file;
}

Task<std::string> BasePathService::getSyncManifestPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "snapshots", "manifest.json");
  co_return path;
}

Task<std::string> BasePathService::getPageSnapshotPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "snapshots", "pages.json");
  co_return path;
}

Task<std::string> BasePathService::getPageAssetSnapshotPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "snapshots", "page_assets.json");
  co_return path;
}

Task<std::string> BasePathService::getFolderSnapshotPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "snapshots", "folder.json");
  co_return path;
}

Task<std::string> BasePathService::getWidgetSnapshotPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "snapshots", "widget.json");
  co_return path;
}

Task<std::string> BasePathService::getWidgetDataPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "widgets", "widget.json");
  co_return path;
}

Task<std::string> BasePathService::getFolderDataPath(std::string uid) {
  std::string path = co_await fileUnder(uid, "folders", "folder.json");
  co_return path;
}

Task<std::string> BasePathService::getPagesBaseDir(std::string uid) {
  requireSafePathComponent(uid, "account id");
  std::string base = co_await getBasePath(uid);
  std::string pages = base + "/pages";
  co_await ensureDirExists(pages);
  co_return pages;
}

Task<std::string> BasePathService::getPageDirPath(std::string uid, std::string pageId) {
  // Checked before anything is created, so a bad id leaves no directory behind.
  requireSafePathComponent(uid, "account id");
  requireSafePathComponent(pageId, "page id");
  std::string pages = co_await getPagesBaseDir(uid);
  std::string dir = pages + "/" + pageId;
  co_await ensureDirExists(dir);
  co_return dir;
}

Task<std::string> BasePathService::getPageDataPath(std::string uid, std::string pageId) {
  requireSafePathComponent(uid, "account id");
  requireSafePathComponent(pageId, "page id");
  std::string dir = co_await getPageDirPath(uid, pageId);
  co_return dir + "/data.json";
}

Task<std::string> BasePathService::getPageAssetsDirPath(std::string uid, std::string pageId) {
  requireSafePathComponent(uid, "account id");
  requireSafePathComponent(pageId, "page id");
  std::string dir = co_await getPageDirPath(uid, pageId);
  std::string assets = dir + "/assets";
  co_await ensureDirExists(assets);
  co_return assets;
}

}  // namespace vellari
