// The page-file route's view of the local database.
#include "components/webview/local_webview_server.h"

#include "models/page_model.h"
#include "services/database/page.h"
#include "services/database/user.h"

namespace vellari {

namespace {

class DatabasePageFileSource final : public PageFileSource {
 public:
  Task<std::optional<PageInfo>> findPage(std::string pageId) override {
    std::vector<PageModel> pages = co_await queryPagesDB(pageId);
    if (pages.empty()) co_return std::nullopt;
    const PageModel& page = pages.front();
    PageInfo info;
    info.type = page.type;
    for (const auto& asset : page.extractAssetsFromContent()) info.assetNames.emplace(asset.id, asset.name);
    co_return info;
  }

  Task<std::string> accountSecret() override {
    std::string secret = co_await queryUserSecretDB();
    co_return secret;
  }
};

}  // namespace

std::shared_ptr<PageFileSource> databasePageFileSource() {
  static auto source = std::make_shared<DatabasePageFileSource>();
  return source;
}

}  // namespace vellari
