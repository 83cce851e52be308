// The folder queries: the only code that reads and writes folder_table. Every
// routine is scoped to the current account (getCurrentUid, read at the start
// of each call). Database errors reach the caller unchanged.
#pragma once

#include "models/folder_model.h"
#include "runtime/task.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari {

struct SnapshotModel;

// The current account's folders (only the one with `id` when given).
Task<std::vector<FolderModel>> queryFolderDB(std::optional<std::string> id = std::nullopt);
// The rows' maps (id, uid, pid, ctime, utime, title, pined, external).
Task<std::vector<Json>> queryFoldersDB();
// Inserts a new row under the current account; an existing id (of any
// account) fails with SQLite's unique-key error.
Task<void> inserFolderDB(FolderModel folder);
// Updates pid (when hasPid, null included), title and pined (when not null)
// and utime; no row of the current account means nothing happens.
Task<void> updateFolderDB(std::string id, std::optional<std::string> pid, bool hasPid,
                          std::optional<bool> pined, std::optional<std::string> title);
// Inserts the folder under the current account or overwrites the row with its
// id. Fails with AppException("folder_id_conflict") and changes nothing when
// that row belongs to another account.
Task<void> replaceFolderDB(FolderModel folder);
// As replaceFolderDB, but only while the current account's row with the
// folder's id still carries the update time `expectedUtime` (nullopt: while
// there is no such row); checked and written in one transaction. False, with
// nothing written, when the row changed in the meantime.
Task<bool> replaceFolderIfUnchangedDB(FolderModel folder, std::optional<std::string> expectedUtime);
// Deletes exactly these folders of the current account; nothing below them.
Task<void> deleteFolderRowsDB(std::vector<std::string> ids);
// Moves the pages directly in the folder to the parent "root" (utime now).
Task<void> clearPagesFolderDB(std::string folderId);
// Deletes the folder, every folder below it and every page in or below them.
Task<void> deleteFolderDB(std::string folderId);
// (id, utime) of the current account's folders.
Task<std::vector<SnapshotModel>> queryFolderSnapshotDB();

}  // namespace vellari
