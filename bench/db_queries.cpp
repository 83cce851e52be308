// The page list, search and detail reads against a raw SQLite select of the
// same rows and columns, with 10,000 and 100,000 pages of 1 to 20 KB each.
// VELLARI_BENCH_PAGES (comma-separated counts) overrides the sizes.
#include "bench_ratio.h"

#include "services/database/database.h"
#include "services/database/page.h"
#include "runtime/allocator.h"
#include "runtime/app_loop.h"
#include "services/pathservice/local.h"
#include "utils/json_runs.h"
#include "utils/shared_perf.h"
#include "vellari/platform/platform.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

using namespace vellari;

namespace {

std::string paragraph(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"note", "meeting", "project", "idea", "draft", "review", "plan",
                                "summary", "detail", "followup", "agenda", "budget"};
  std::string s;
  while (s.size() < bytes) {
    s += words[rng() % 12];
    s += ' ';
  }
  return s;
}

void fill(sqlite3* db, int pages) {
  std::mt19937 rng(42);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO page_table VALUES (?, NULL, 'localuser', ?, ?, 0, 'doc', ?, ?, NULL, NULL)",
                     -1, &st, nullptr);
  for (int i = 0; i < pages; ++i) {
    std::size_t size = 1024 + rng() % (19 * 1024);
    Json data = Json::array();
    std::string text;
    while (text.size() < size) {
      std::string p = paragraph(rng, 200 + rng() % 600);
      if (i % 100 == 0 && data.empty()) p += "needle ";
      text += p;
      Json node = Json::object();
      node["type"] = "paragraph";
      node["children"] = Json::array({Json::object({{"text", p}})});
      data.push_back(std::move(node));
    }
    Json content = Json::object();
    content["titleConfig"] = Json::object({{"title", "Page " + std::to_string(i)}, {"title_icon", ""}});
    content["data"] = std::move(data);
    std::string id = "page-" + std::to_string(i);
    char when[32];
    std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24,
                  i % 60, (i / 60) % 60);
    std::string body = content.dump();
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, when, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, when, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Steps `sql` and copies every column, as a caller of SQLite alone would.
// With `parsedColumn`, that column's text is also read into a JSON tree
// (and the tree dropped), as a caller that needs the value would.
std::size_t rawSelect(sqlite3* db, const char* sql, const char* bound = nullptr, const char* parsedColumn = nullptr) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (bound) sqlite3_bind_text(st, 1, bound, -1, SQLITE_STATIC);
  std::size_t bytes = 0;
  std::string copy;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      copy.assign(p ? p : "", sqlite3_column_bytes(st, c));
      bytes += copy.size();
      if (parsedColumn && std::strcmp(sqlite3_column_name(st, c), parsedColumn) == 0) {
        Json tree = parseJson(copy);
        bytes += tree.size();
      }
    }
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return bytes;
}

// The page list's ids and titles as reading and sorting whole rows gives
// them, to check that the list is the same (rows, order, titles).
std::vector<std::string> wholeRowIdsAndTitles(sqlite3* db, const std::string& keyword) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, content, text_content FROM page_table WHERE uid = 'localuser' "
                     "ORDER BY utime DESC",
                     -1, &st, nullptr);
  std::vector<std::string> out;
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    Json content = Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    std::string title = content["titleConfig"]["title"].get<std::string>();
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    if (!keyword.empty() && lower(text ? text : "").find(keyword) == std::string::npos &&
        lower(title).find(keyword) == std::string::npos) {
      continue;
    }
    out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + std::string("|") + title);
  }
  sqlite3_finalize(st);
  return out;
}

bool sameList(const std::vector<Json>& pages, const std::vector<std::string>& expected) {
  if (pages.size() != expected.size()) return false;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i]["id"].get<std::string>() + "|" + pages[i]["title"].get<std::string>() != expected[i]) return false;
  }
  return true;
}

// Points the process-wide database at `dir`, reopening it when it changes.
void useDir(const std::string& dir) {
  static std::string current;
  if (current == dir) return;
  current = dir;
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
  setenv("VELLARI_APP_SUPPORT_DIR", dir.c_str(), 1);
}

std::vector<int> sizes() {
  const char* env = std::getenv("VELLARI_BENCH_PAGES");
  if (!env || !*env) return {10000, 100000};
  std::vector<int> out;
  std::stringstream ss(env);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(std::stoi(part));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // The allocator as the app sets it when it starts.
  tuneAllocator();
  platform::setPlatform({});
  std::vector<sqlite3*> raws;
  std::vector<fs::path> dirs;
  for (int pages : sizes()) {
    // One file per size; the app's database is reopened on it (useDir).
    fs::path dir = fs::temp_directory_path() / ("vellari-bench-db-" + std::to_string(pages));
    fs::remove_all(dir);
    fs::create_directories(dir);
    dirs.push_back(dir);
    std::string file = (dir / "database.sqlite").string();
    {
      sqlite3* setup = nullptr;
      sqlite3_open(file.c_str(), &setup);
      for (const auto& s : AppDatabase::schemaStatements()) sqlite3_exec(setup, s.c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(setup, "PRAGMA user_version = 2", nullptr, nullptr, nullptr);
      fill(setup, pages);
      sqlite3_close(setup);
    }
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    raws.push_back(raw);
    std::string n = std::to_string(pages);
    std::string d = dir.string();
    const char* lite =
        "SELECT id, pid, type, pined, content, text_content, uid, ctime, utime FROM page_table "
        "WHERE uid = ? ORDER BY utime DESC";
    bench::registerPair(
        "queryLitePagesDB/" + n, "raw_lite_select/" + n, 0,
        [d] {
          useDir(d);
          auto r = runSync([]() -> Task<std::vector<Json>> { co_return co_await queryLitePagesDB(); });
          benchmark::DoNotOptimize(r.size());
        },
        [raw, lite] { rawSelect(raw, lite, "localuser"); });
    // The page list of a large collection is held to a time a person waits
    // for it: the titles come out of their index, not out of every content.
    if (pages == 100000) bench::holdToSeconds("queryLitePagesDB/" + n, 0.3);
    bench::registerPair(
        "queryLitePagesDB_keyword/" + n, "raw_lite_select_keyword/" + n, 0,
        [d] {
          useDir(d);
          auto r = runSync([]() -> Task<std::vector<Json>> {
            LitePagesQuery q;
            q.keyword = "Needle";
            co_return co_await queryLitePagesDB(q);
          });
          benchmark::DoNotOptimize(r.size());
        },
        [raw, lite] { rawSelect(raw, lite, "localuser"); });
    {
      useDir(d);
      auto all = runSync([]() -> Task<std::vector<Json>> { co_return co_await queryLitePagesDB(); });
      auto found = runSync([]() -> Task<std::vector<Json>> {
        LitePagesQuery q;
        q.keyword = "Needle";
        co_return co_await queryLitePagesDB(q);
      });
      bool same = sameList(all, wholeRowIdsAndTitles(raw, "")) &&
                  sameList(found, wholeRowIdsAndTitles(raw, "needle"));
      std::printf("page list of %d pages (%zu found by keyword) is the whole-row list: %s\n", pages,
                  found.size(), same ? "yes" : "NO");
      if (!same) return 1;
    }
    std::string one = "page-" + std::to_string(pages / 2);
    {
      // The page read by id is the stored row, its content parsed whole.
      useDir(d);
      auto got = runSync([one]() -> Task<std::vector<PageModel>> { co_return co_await queryPagesDB(one); });
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(raw, "SELECT content, text_content FROM page_table WHERE id = ?", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, one.c_str(), -1, SQLITE_TRANSIENT);
      bool same = sqlite3_step(st) == SQLITE_ROW && got.size() == 1 &&
                  got[0].content == Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) &&
                  got[0].text_content == std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      sqlite3_finalize(st);
      std::printf("page %s read by id is the stored row: %s\n", one.c_str(), same ? "yes" : "NO");
      if (!same) return 1;
    }
    // The page's row by a raw select; with `parsed`, its content is also
    // read into a tree, which is what a caller gets from the app: by the
    // app's own reader, so that the ratio to it shows what the layers and the
    // hand-off to the database worker add, not the cost of a JSON tree.
    auto rawByIdOf = [raw, one](const char* parsed) {
      return [raw, one, parsed] {
        static std::string id;
        id = one;
        rawSelect(raw, "SELECT * FROM page_table WHERE uid = 'localuser' AND id = ? ORDER BY utime", id.c_str(),
                  parsed);
      };
    };
    auto rawById = rawByIdOf(nullptr);
    auto rawByIdParsed = rawByIdOf("content");
    // As the app's callers read a page: awaited on the app loop, several
    // reads one after another in each run (without the hop from the
    // benchmark's own thread onto the loop and back). The reference makes as
    // many selects.
    constexpr int kReadsPerRun = 16;
    bench::registerOne("raw_select_id_16/" + n, 0, [rawById] {
      for (int i = 0; i < kReadsPerRun; ++i) rawById();
    });
    bench::registerOne("raw_select_id_parsed_16/" + n, 0, [rawByIdParsed] {
      for (int i = 0; i < kReadsPerRun; ++i) rawByIdParsed();
    });
    bench::registerAgainst("queryPagesDB_id_on_loop/" + n, "raw_select_id_parsed_16/" + n, 0, [d, one] {
      useDir(d);
      auto r = runSync([one]() -> Task<std::size_t> {
        std::size_t found = 0;
        for (int i = 0; i < kReadsPerRun; ++i) {
          auto pages = co_await queryPagesDB(one);
          found += pages.size();
        }
        co_return found;
      });
      benchmark::DoNotOptimize(r);
    });
    // The same against the bare select, and what the tree adds to it.
    bench::pairs().emplace_back("queryPagesDB_id_on_loop/" + n, "raw_select_id_16/" + n);
    bench::pairs().emplace_back("raw_select_id_parsed_16/" + n, "raw_select_id_16/" + n);
    // One read per run from the benchmark's thread, crossing onto the app
    // loop and back as well.
    bench::registerPair(
        "queryPagesDB_id/" + n, "raw_select_id/" + n, 0,
        [d, one] {
          useDir(d);
          auto r = runSync([one]() -> Task<std::vector<PageModel>> { co_return co_await queryPagesDB(one); });
          benchmark::DoNotOptimize(r.size());
        },
        rawById);
    // The same read from the benchmark's thread, with the page dropped on
    // the loop, where the app drops what it reads: freeing a page on another
    // processor than the one that built it costs about as much as the whole
    // raw select on some machines.
    bench::registerAgainst("queryPagesDB_id_dropped_on_loop/" + n, "raw_select_id/" + n, 0, [d, one] {
      useDir(d);
      auto r = runSync([one]() -> Task<std::size_t> {
        auto pages = co_await queryPagesDB(one);
        co_return pages.size();
      });
      benchmark::DoNotOptimize(r);
    });
    // A read by id waits for the database worker: on this kind of machine
    // its time moves between levels about 2x apart for a few seconds at a
    // time (the reference, on one thread, does not), so its rounds are
    // spread over several such spells.
    for (const char* crossing : {"queryPagesDB_id_on_loop/", "queryPagesDB_id/", "queryPagesDB_id_dropped_on_loop/"}) {
      bench::spreadRounds(crossing + n, 15);
    }
  }
  int rc = bench::runAndPrintRatios(argc, argv);
  for (auto* r : raws) sqlite3_close(r);
  for (auto& d : dirs) fs::remove_all(d);
  return rc;
}
