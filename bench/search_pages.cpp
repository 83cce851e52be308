// searchPages over 10,000 and 100,000 pages against the two raw queries it
// runs (the account's folder rows and light page list), measured in the same
// run on the same database. The ratio is what the search adds on top of
// reading the rows: the node table, the folder walks, the keyword tests, the
// sort and the paging.
#include "components/webview/commands/search.h"
#include "runtime/allocator.h"
#include "runtime/app_loop.h"
#include "services/database/database.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "utils/shared_perf.h"
#include "vellari/platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using vellari::Json;
using Clock = std::chrono::steady_clock;

// One account with `pages` pages below `pages / 100` folders: folders nest
// up to a few levels, most pages sit in a folder, some under another page,
// some at the top.
void seedAccount(const std::string& uid, int pages) {
  const int folders = std::max(1, pages / 100);
  std::mt19937 rng(42);
  vellari::runSync([&]() {
    return vellari::database().withConnection<int>([&](vellari::Connection& c) {
      c.exec("BEGIN");
      for (int i = 0; i < folders; ++i) {
        vellari::SqlValue pid = nullptr;
        if (i >= 10) pid = uid + "-f" + std::to_string(rng() % i);
        c.execute("INSERT INTO folder_table (id, uid, pid, ctime, utime, title, pined, external) "
                  "VALUES (?, ?, ?, ?, ?, ?, 0, NULL)",
                  {uid + "-f" + std::to_string(i), uid, pid, std::string("2024-01-01 00:00:00"),
                   std::string("2024-01-01 00:00:00"), "Folder " + std::to_string(i) + " area-" +
                   std::to_string(i % 7)});
      }
      for (int i = 0; i < pages; ++i) {
        vellari::SqlValue pid = nullptr;
        unsigned r = rng() % 10;
        if (r < 8) pid = uid + "-f" + std::to_string(rng() % folders);
        else if (r == 8 && i > 0) pid = uid + "-p" + std::to_string(rng() % i);
        char when[32];
        std::snprintf(when, sizeof when, "2024-%02u-%02u %02u:%02u:%02u", 1 + rng() % 12, 1 + rng() % 28,
                      rng() % 24, rng() % 60, rng() % 60);
        std::string title = "Page " + std::to_string(i) + " topic-" + std::to_string(i % 50);
        Json content = {{"titleConfig", {{"title", title}, {"title_icon", nullptr}}},
                        {"data", Json::array({{{"type", "text"}, {"text", "body of " + title}}})}};
        c.execute("INSERT INTO page_table (id, pid, uid, ctime, utime, pined, type, text_content, "
                  "content, content_snapshot, external) VALUES (?, ?, ?, ?, ?, 0, 'doc', ?, ?, NULL, '{}')",
                  {uid + "-p" + std::to_string(i), pid, uid, std::string(when), std::string(when),
                   "body of " + title, content.dump()});
      }
      c.exec("COMMIT");
      return 0;
    });
  });
}

// Runs the candidates in turns, so that a busy moment of the machine falls on
// all of them alike, and keeps each one's fastest run.
std::vector<double> fastestMs(int reps, const std::vector<std::function<void()>>& fns) {
  std::vector<double> best(fns.size(), 1e300);
  for (int i = 0; i < reps; ++i) {
    for (std::size_t k = 0; k < fns.size(); ++k) {
      auto t0 = Clock::now();
      fns[k]();
      best[k] = std::min(best[k], std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  return best;
}

}  // namespace

int main() {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("vellari-bench-search-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("VELLARI_APP_SUPPORT_DIR", home.c_str(), 1);
  vellari::platform::setPlatform({});
  vellari::runSync([]() { return vellari::database().init(); });

  struct Result {
    int pages;
    double raw, plain, filtered;
  };
  std::vector<Result> results;
  for (int pages : {10000, 100000}) {
    const std::string uid = "bench" + std::to_string(pages);
    seedAccount(uid, pages);
    vellari::runSync([uid]() { return vellari::setPrefStringValue("current_uid", uid); });
    const int reps = pages <= 10000 ? 15 : 7;

    auto raw = [] {
      vellari::runSync([]() -> vellari::Task<std::size_t> {
        auto folders = co_await vellari::queryFoldersDB();
        vellari::LitePagesQuery all;  // named: gcc 12 frees a defaulted coroutine argument twice
        auto list = co_await vellari::queryLitePagesDB(std::move(all));
        co_return folders.size() + list.size();
      });
    };
    Json plainCall = {{"action", "searchPages"}};
    Json filteredCall = {{"action", "searchPages"},
                         {"pids", {uid + "-f3", uid + "-f11"}},
                         {"keywords", {"topic-1", "Topic-2 "}},
                         {"excludeKeywords", {"area-5"}},
                         {"sortBy", "ctime_asc"},
                         {"page", 1},
                         {"pageSize", 20}};
    auto search = [](Json call) {
      return [call] {
        Json reply = vellari::runSync([call]() { return vellari::searchPages(call); });
        if (!reply["error"].is_null()) {
          std::fprintf(stderr, "searchPages failed: %s\n", reply["error"].dump().c_str());
          std::exit(1);
        }
      };
    };
    raw();  // warm the page cache and the statement cache
    auto ms = fastestMs(reps, {raw, search(plainCall), search(filteredCall)});
    Result r{pages, ms[0], ms[1], ms[2]};
    results.push_back(r);
  }

  std::printf("\n%-10s %14s %20s %22s\n", "pages", "raw queries", "searchPages (all)", "searchPages (filtered)");
  for (const auto& r : results) {
    std::printf("%-10d %11.2f ms %14.2f ms x%.2f %14.2f ms x%.2f\n", r.pages, r.raw, r.plain, r.plain / r.raw,
                r.filtered, r.filtered / r.raw);
  }
  std::printf("(fastest of interleaved runs; ratio = searchPages time / raw query time in the same run; 1.0 means the search adds nothing)\n");
  for (const auto& r : results) {
    std::string n = std::to_string(r.pages);
    std::printf("ratio %-32s to %-36s %.4g\n", ("searchPages/" + n).c_str(), ("raw_queries/" + n).c_str(),
                r.plain / r.raw);
    std::printf("ratio %-32s to %-36s %.4g\n", ("searchPages_filtered/" + n).c_str(),
                ("raw_queries/" + n).c_str(), r.filtered / r.raw);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
