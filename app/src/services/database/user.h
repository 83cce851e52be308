// The account queries: the only code that reads and writes user_table. They
// see every account, except queryUserSecretDB.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <string>
#include <vector>

namespace vellari {

// The data maps of all accounts, newest ctime first (compared as text).
Task<std::vector<Json>> queryUsersDB();
// Inserts the account, replacing any row with its account_id. Fails with a
// type error (std::invalid_argument) when account_id, ctime or utime is
// missing or not a text.
Task<void> insertUserDB(Json data);
// Deletes that account row only.
Task<void> deleteUserDB(std::string id);
// In one transaction deletes the account's pages, folders, widgets and row.
Task<void> deleteUserAndTotalDataDB(std::string id);
// The current account's info.secret. Fails when the account has no row or
// the secret is missing or not a text.
Task<std::string> queryUserSecretDB();

}  // namespace vellari
