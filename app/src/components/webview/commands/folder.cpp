/*
 * Handles the page's folder calls by reading the arguments, passing them to the folder database
 * functions and answering with the resulting folder or true. Ids and parents are accepted in any
 * JSON kind through their text form, while title and pined must have the right kind or the call
 * fails.
 */
#include "components/webview/commands/folder.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "models/folder_model.h"
#include "services/database/folder.h"
#include "utils/shared_perf.h"

namespace vellari {

namespace {

// The folder id of an update or delete: its text form, nullopt when absent,
// null or empty.
std::optional<std::string> folderId(const Json& call) {
  const Json* v = findMember(call, "id");
  if (!v || v->is_null()) return std::nullopt;
  std::string id = textForm(*v);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string> normalizeFolderPid(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  // Trimming precedes the comparison, so " root " also means the top level. The comparison is
  // case-sensitive: "Root" stays a parent id. A number 7 becomes "7".
  std::string pid = trimText(textForm(*value));
  if (pid.empty() || pid == "root") return std::nullopt;
  return pid;
}

namespace {

Task<Json> createFolder(Json call) {
  auto pid = normalizeFolderPid(findMember(call, "pid"));
  // The strict reads come before the first database call, so a wrong kind fails the call with
  // nothing inserted.
  auto title = optTextArg(call, "title");
  auto pined = optBoolArg(call, "pined");
  std::string uid = co_await getCurrentUid();
  FolderModel folder = FolderModel::createNewFolder(pid, pined, title, uid);
  co_await inserFolderDB(folder);
  co_return webviewOk(folder.toMap());
}

Task<Json> updateFolder(Json call) {
  auto id = folderId(call);
  if (!id) co_return webviewError("missing folder id");
  // pid is nullopt both for a call that leaves it out and for one that gives null or "root"; this
  // flag keeps the two apart for the update.
  const bool hasPid = findMember(call, "pid") != nullptr;
  auto pid = normalizeFolderPid(findMember(call, "pid"));
  auto title = optTextArg(call, "title");
  auto pined = optBoolArg(call, "pined");
  co_await updateFolderDB(*id, pid, hasPid, pined, title);
  // The folder is read back so that the reply shows what is stored. An unknown id is noticed here,
  // after the update has run.
  auto folders = co_await queryFolderDB(*id);
  if (folders.empty()) co_return webviewError("folder not found");
  co_return webviewOk(folders.front().toMap());
}

Task<Json> deleteFolder(Json call) {
  auto id = folderId(call);
  if (!id) co_return webviewError("missing folder id");
  co_await deleteFolderDB(*id);
  // True means that the deletion did not throw; whether the folder existed is not checked.
  co_return webviewOk(true);
}

}  // namespace

Task<Json> execFolderActions(Json args) {
  // Static because the returned task keeps using the group by reference after this function has
  // returned.
  static const CommandGroup group{
      .logText = "webview call execFolderActions error",
      .actions = {{"createFolder", createFolder},
                  {"updateFolder", updateFolder},
                  {"deleteFolder", deleteFolder}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
