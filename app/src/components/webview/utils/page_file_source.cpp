// The page-file route's view of the local database.
#include "components/webview/local_webview_server.h"

#include "models/page_model.h"
#include "services/database/commit_count.h"
#include "services/database/page.h"
#include "services/database/user.h"
#include "utils/shared_perf.h"

#include <utility>

namespace vellari {

namespace {

class DatabasePageFileSource final : public PageFileSource {
 public:
  // A media element reads one file in many ranges, each its own request: the
  // page behind them is read from the database once and kept until anything
  // is written to the database (or another account becomes current).
  Task<std::optional<PageInfo>> findPage(std::string pageId) override {
    std::string uid = co_await getCurrentUid();
    const std::uint64_t seen = databaseCommitCount();
    if (seen != generation_) {
      pages_.clear();
      generation_ = seen;
    }
    auto key = std::make_pair(uid, pageId);
    if (auto it = pages_.find(key); it != pages_.end()) co_return it->second;

    std::vector<PageModel> pages = co_await queryPagesDB(pageId);
    std::optional<PageInfo> info;
    if (!pages.empty()) {
      const PageModel& page = pages.front();
      info.emplace();
      info->type = page.type;
      for (const auto& asset : page.extractAssetsFromContent()) info->assetNames.emplace(asset.id, asset.name);
    }
    std::string uidAfter = co_await getCurrentUid();
    // Kept only when nothing moved while the page was read.
    if (uidAfter == uid && databaseCommitCount() == seen && generation_ == seen) {
      if (pages_.size() >= kKeptPages) pages_.clear();
      pages_.emplace(std::move(key), info);
    }
    co_return info;
  }

  Task<std::string> accountSecret() override {
    std::string secret = co_await queryUserSecretDB();
    co_return secret;
  }

 private:
  static constexpr std::size_t kKeptPages = 256;
  std::uint64_t generation_ = 0;
  std::map<std::pair<std::string, std::string>, std::optional<PageInfo>> pages_;
};

}  // namespace

std::shared_ptr<PageFileSource> databasePageFileSource() {
  static auto source = std::make_shared<DatabasePageFileSource>();
  return source;
}

}  // namespace vellari
