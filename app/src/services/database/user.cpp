/*
 * Keeps accounts as rows that hold a JSON map, with its id and times copied into columns for
 * matching and ordering. Simple queries go through the table manager, while the full removal runs
 * its deletes inside one transaction. Text taken from the JSON passes one check, both when an
 * account is saved and when its secret is read.
 */
#include "services/database/user.h"

#include "services/database/database.h"
#include "utils/shared_perf.h"

#include <stdexcept>

namespace vellari {

namespace {

// Data that is not an object counts as a missing key and is reported as "Null"; otherwise the
// message carries the JSON type, so a ctime of 5 gives "type 'number' is not a subtype of type
// 'String' (ctime)".
std::string requireText(const Json& data, const char* key) {
  auto it = data.is_object() ? data.find(key) : data.end();
  if (!data.is_object() || it == data.end() || !it->is_string()) {
    std::string got = !data.is_object() || it == data.end() ? "Null" : it->type_name();
    throw std::invalid_argument("type '" + got + "' is not a subtype of type 'String' (" + key +
                                ")");
  }
  return it->get<std::string>();
}

}  // namespace

Task<std::vector<Json>> queryUsersDB() {
  auto rows = co_await database()
                  .managers()
                  .userTable()
                  .orderBy([](const UserTableTable& t) {
                    return std::vector<OrderingTerm>{t.ctime.desc()};
                  })
                  .get();
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.data));
  co_return out;
}

Task<void> insertUserDB(Json data) {
  UserTableCompanion values{.id = requireText(data, "account_id"),
                            .ctime = requireText(data, "ctime"),
                            .utime = requireText(data, "utime")};
  // Moved only after the three reads above, which still need the map; the map keeps its own
  // account_id, ctime and utime.
  values.data = std::move(data);
  co_await database().managers().userTable().create(std::move(values), InsertMode::insertOrReplace);
}

Task<void> deleteUserDB(std::string id) {
  co_await database()
      .managers()
      .userTable()
      .filter([&](const UserTableTable& t) { return t.id.equals(id); })
      .delete_();
}

Task<void> deleteUserAndTotalDataDB(std::string id) {
  co_await database().transaction<void>([&](DbContext& tx) -> Task<void> {
    // Supplies only the column objects; the deletes must go through tx to belong to the
    // transaction.
    auto& db = database();
    co_await stmt::deleteWhere<PageTableTable>(tx, db.pageTable.uid.equals(id));
    co_await stmt::deleteWhere<FolderTableTable>(tx, db.folderTable.uid.equals(id));
    co_await stmt::deleteWhere<WidgetTableTable>(tx, db.widgetTable.uid.equals(id));
    co_await stmt::deleteWhere<UserTableTable>(tx, db.userTable.id.equals(id));
  });
}

Task<std::string> queryUserSecretDB() {
  auto uid = co_await getCurrentUid();
  auto row = co_await database()
                 .managers()
                 .userTable()
                 .filter([&](const UserTableTable& t) { return t.id.equals(uid); })
                 .getSingle();
  auto info = row.data.find("info");
  if (info == row.data.end() || !info->is_object()) {
    throw std::invalid_argument("type 'Null' is not a subtype of type 'Map<String, dynamic>' (info)");
  }
  co_return requireText(*info, "secret");
}

}  // namespace vellari
