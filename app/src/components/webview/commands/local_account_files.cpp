#include "components/webview/commands/local_account_files.h"

#include "services/pathservice/local.h"
#include "utils/log.h"

#include <filesystem>

namespace vellari {

namespace fs = std::filesystem;

Task<void> deleteLocalBaseDirByUid(std::string uid) {
  std::string base = co_await localPathService().getBasePath(uid);
  fs::path dir(base);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) co_return;
  try {
    fs::remove_all(dir);
    co_return;
  } catch (const fs::filesystem_error&) {
    loger().error("delete base dir failed", std::current_exception());
  }
  // A half-removed tree (a busy or read-only entry): clear what can be cleared
  // entry by entry, then try the whole directory once more.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  fs::remove_all(dir);
}

}  // namespace vellari
