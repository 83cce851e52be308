#include "services/database/db_context.h"

namespace vellari {

Task<std::vector<QueryRow>> DbContext::customSelect(std::string sql, std::vector<SqlValue> args) {
  co_return co_await withConnection<std::vector<QueryRow>>(
      [&](Connection& c) { return c.query(sql, args); });
}

Task<std::int64_t> DbContext::customStatement(std::string sql, std::vector<SqlValue> args) {
  co_return co_await withConnection<std::int64_t>([&](Connection& c) { return c.execute(sql, args); });
}

}  // namespace vellari
