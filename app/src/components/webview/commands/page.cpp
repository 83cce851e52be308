/*
 * Serves the web application's calls on stored pages and on addresses it wants a title for.
 * execPageActions passes the call to the group runner with a table of coroutines; each takes its
 * arguments from the call, awaits the database or the HTML reader, and wraps the result as a
 * reply. A page missing from a detail query or an update gives an error reply, while a link to a
 * missing page gives an empty title. No handler keeps state between calls.
 */
#include "components/webview/commands/page.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "utils/date_text.h"
#include "components/webview/commands/search.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/pathservice/base.h"
#include "utils/html/html.h"
#include "utils/shared_perf.h"

#include <boost/url/parse.hpp>

#include <stdexcept>

namespace vellari {

namespace {

Json titleOnly(std::string title) { return Json{{"title", std::move(title)}}; }

// Reads one end of a date range. A missing, non-text, empty or unreadable entry leaves that end
// unset instead of failing: ["", "2024-05-01"] gives no start, only an end.
std::optional<std::chrono::system_clock::time_point> dateBound(const Json& range, std::size_t index) {
  if (index >= range.size()) return std::nullopt;
  const Json& v = range[index];
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  auto t = parseDateTimeText(v.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

// Starts from an explicit array so that no rows give [] and not null.
Json pageList(std::vector<Json> pages) {
  Json list = Json::array();
  for (auto& p : pages) list.push_back(std::move(p));
  return list;
}

// A link into the collection: the linked page's title and icon.
Task<Json> linkedPageInfo(std::string url) {
  std::optional<std::string> pageId;
  try {
    // Only the parsing is guarded: an exception of the query further down is not reported as an
    // invalid address.
    pageId = linkedPageId(url);
  } catch (const std::exception&) {
    co_return webviewError("invalid url");
  }
  if (!pageId) co_return webviewOk(titleOnly(""));
  auto pages = co_await queryPagesDB(*pageId);
  if (pages.empty()) co_return webviewOk(titleOnly(""));
  const Json& content = pages.front().content;
  auto tc = content.find("titleConfig");
  if (tc == content.end() || !tc->is_object()) co_return webviewError("invalid url");
  Json info = Json::object();
  // A missing member becomes null, so this reply has both keys; the stored title_icon is sent as
  // icon.
  info["title"] = tc->value("title", Json());
  info["icon"] = tc->value("title_icon", Json());
  co_return webviewOk(std::move(info));
}

Task<Json> parseUrlInfo(Json call) {
  auto url = optTextArg(call, "url");
  if (!url || url->empty()) co_return webviewError("url is empty");
  if (url->rfind("http://", 0) == 0 || url->rfind("https://", 0) == 0) {
    std::optional<HtmlTdkInfo> info;
    bool failed = false;
    try {
      info = co_await parseHtmlInfo(*url);
    } catch (...) {
      // Whatever was thrown, the reply carries the same short text and the details are dropped.
      failed = true;
    }
    if (failed) co_return webviewError("failed to parse html");
    // A reader that finds no information is not a failure: the reply is then an empty title.
    co_return webviewOk(info ? info->toMap() : titleOnly(""));
  }
  Json reply = co_await linkedPageInfo(*url);
  co_return reply;
}

Task<Json> insertPage(Json call) {
  Json map = call;
  // The action name belongs to the call, not to the page record.
  map.erase("action");
  PageModel page = PageModel::fromMap(map);
  // The page belongs to the account that is signed in now, whatever the
  // web application put into the map.
  page.uid = co_await getCurrentUid();
  // Page ids name the page's directory here and on the storage target.
  requireSafePathComponent(page.id, "page id");
  co_await insertPageDB(page);
  // Answers with the record as stored, including the uid set above, not with the map that was
  // sent.
  co_return webviewOk(page.toMap());
}

Task<Json> queryPageDetail(Json call) {
  auto id = optTextArg(call, "id");
  auto pages = co_await queryPagesDB(id);
  if (pages.empty()) co_return webviewError("page not found");
  co_return webviewOk(pages.front().toMap());
}

Task<Json> updatePage(Json call) {
  PageUpdate update;
  update.id = reqTextArg(call, "id");
  update.content = optMapArg(call, "content");
  update.text_content = optTextArg(call, "text_content");
  update.pined = optBoolArg(call, "pined");
  update.pid = optTextArg(call, "pid");
  auto page = co_await updatePageDB(std::move(update));
  // Only the update itself tells whether the page exists; there is no query before it.
  if (!page) co_return webviewError("page not found");
  co_return webviewOk(page->toMap());
}

Task<Json> queryFolderPage(Json) {
  auto folders = co_await queryFoldersDB();
  // A named argument: gcc 12 destroys a defaulted coroutine argument twice.
  LitePagesQuery all;
  auto pages = co_await queryLitePagesDB(std::move(all));
  Json data = Json::object();
  data["folders"] = pageList(std::move(folders));
  data["pages"] = pageList(std::move(pages));
  co_return webviewOk(std::move(data));
}

Task<Json> deletePage(Json call) {
  std::string id = reqTextArg(call, "id");
  co_await deletePageDB(std::move(id));
  // True means that the delete ended without an exception; its result is not looked at.
  co_return webviewOk(true);
}

Task<Json> searchPagesByQuery(Json call) {
  LitePagesQuery query;
  query.keyword = optTextArg(call, "keyword").value_or("");
  query.pageTypes = optTextListArg(call, "pageTypes");
  query.folderIds = optTextListArg(call, "folderIds");
  // A list with one entry sets only the start, and entries after the second are ignored.
  if (auto range = optListArg(call, "dateRange")) {
    query.startDate = dateBound(*range, 0);
    query.endDate = dateBound(*range, 1);
  }
  auto pages = co_await queryLitePagesDB(std::move(query));
  co_return webviewOk(pageList(std::move(pages)));
}

}  // namespace

std::optional<std::string> linkedPageId(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) throw std::invalid_argument("invalid url: " + parsed.error().message());
  auto segments = parsed->segments();
  if (segments.empty()) return std::nullopt;
  return std::string(segments.back());
}

Task<Json> execPageActions(Json args) {
  // searchSecDocsItems comes from the search group, which lists it too, so both groups run the
  // same code.
  static const CommandGroup group{
      .logText = "webview call execTabActions error",
      .actions = {{"insertPage", insertPage},
                  {"queryPageDetail", queryPageDetail},
                  {"updatePage", updatePage},
                  {"queryFolderPage", queryFolderPage},
                  {"deletePage", deletePage},
                  {"parseUrlInfo", parseUrlInfo},
                  {"search", searchPagesByQuery},
                  {"searchSecDocsItems", searchSecDocsItems}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
