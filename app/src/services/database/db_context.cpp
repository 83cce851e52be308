/*
 * Turns SQL text and its arguments into a job for withConnection, so selects and other statements
 * reach the database worker by one path.
 */
#include "services/database/db_context.h"

namespace vellari {

Task<std::vector<QueryRow>> DbContext::customSelect(std::string sql, std::vector<SqlValue> args) {
  // Capturing by reference works because sql and args stay in this coroutine's frame until the
  // awaited job is done.
  std::function<std::vector<QueryRow>(Connection&)> job = [&](Connection& c) { return c.query(sql, args); };
  std::vector<QueryRow> result = co_await withConnection<std::vector<QueryRow>>(std::move(job));
  co_return result;
}

Task<std::int64_t> DbContext::customStatement(std::string sql, std::vector<SqlValue> args) {
  std::function<std::int64_t(Connection&)> job = [&](Connection& c) { return c.execute(sql, args); };
  std::int64_t result = co_await withConnection<std::int64_t>(std::move(job));
  co_return result;
}

}  // namespace vellari
