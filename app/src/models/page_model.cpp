#include "models/page_model.h"

#include "constants/page.h"
#include "utils/jot/op.h"
#include "utils/time.h"
#include "utils/utils.h"

#include <boost/url/parse.hpp>

#include <ctime>
#include <set>

namespace vellari {

namespace {

constexpr const char* kPageModel = "PageModel";

Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json orNull(const std::optional<Json>& v) { return v ? *v : Json(); }

// The asset id of a page-file address, or nullopt when `url` is none.
std::optional<std::string> assetIdOfUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.has_scheme() && u.scheme() != "vellari") return std::nullopt;
  if (u.encoded_path() != kPageLocalFilePath) return std::nullopt;
  auto params = u.params();
  auto it = params.find("assetId");
  if (it == params.end()) return std::nullopt;
  std::string assetId = (*it).value;
  if (assetId.empty()) return std::nullopt;
  return assetId;
}

class AssetCollector {
 public:
  void visit(const Json& node) {
    if (node.is_array()) {
      for (const auto& e : node) visit(e);
      return;
    }
    if (!node.is_object()) return;
    auto type = node.find("type");
    if (type != node.end() && type->is_string()) {
      const auto& t = type->get_ref<const std::string&>();
      if (t == "image" || t == "file") offer(node, "url");
      if (t == "title") offer(node, "img");
    }
    for (const auto& [key, value] : node.items()) visit(value);
  }
  // With idsOnly, the ids alone go into `ids`, not the models into `result`.
  bool idsOnly = false;
  std::vector<PageAssetModel> result;
  std::vector<std::string> ids;

 private:
  void offer(const Json& node, const char* key) {
    auto v = node.find(key);
    if (v == node.end() || !v->is_string() || v->get_ref<const std::string&>().empty()) return;
    std::optional<std::string> filename;
    auto f = node.find("filename");
    if (f != node.end() && !f->is_null()) {
      if (!f->is_string()) return;
      filename = f->get<std::string>();
    }
    try {
      std::optional<std::string> assetId = assetIdOfUrl(v->get_ref<const std::string&>());
      if (!assetId || !seen_.insert(*assetId).second) return;
      if (idsOnly) {
        ids.push_back(std::move(*assetId));
      } else {
        std::string name = filename ? *filename : *assetId;
        result.push_back(PageAssetModel{std::move(*assetId), std::move(name), getUTCTimeStr(), "0"});
      }
    } catch (...) {
      // A malformed reference is skipped.
    }
  }
  std::set<std::string> seen_;
};

bool parseTimeText(const std::string& text, std::tm& tm) {
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return false;
  }
  tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return true;
}

}  // namespace

std::string pageLocalFileUrl(const std::string& pageId, const std::string& assetId) {
  return std::string(kPageLocalFilePath) + "?pageId=" + pageId + "&assetId=" + assetId;
}

std::string utimeAfter(const std::string& a, const std::string& b) {
  std::string now = getUTCTimeStr();
  if (compareTime(now, a) > 0 && compareTime(now, b) > 0) return now;
  // A clock behind the other side's: step past the later of the two.
  const std::string& later = compareTime(a, b) >= 0 ? a : b;
  std::tm tm{};
  if (!parseTimeText(later, tm)) return now;
  // Plain seconds: far dates overflow the clock's nanosecond time points.
  std::time_t next = timegm(&tm) + 1;
  std::tm out{};
  gmtime_r(&next, &out);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", out.tm_year + 1900, out.tm_mon + 1,
                out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
  return buf;
}

PageModel PageModel::fromMap(const Json& map) {
  mapper::requireObject(map, kPageModel);
  PageModel p;
  p.id = mapper::requireString(map, kPageModel, "id");
  p.uid = mapper::requireString(map, kPageModel, "uid");
  p.pid = mapper::optionalString(map, kPageModel, "pid");
  p.pined = mapper::requireBool(map, kPageModel, "pined");
  p.type = mapper::requireString(map, kPageModel, "type");
  p.content = mapper::requireObjectField(map, kPageModel, "content");
  p.content_snapshot = mapper::optionalObjectField(map, kPageModel, "content_snapshot");
  p.text_content = mapper::optionalString(map, kPageModel, "text_content");
  p.external = mapper::optionalObjectField(map, kPageModel, "external");
  p.ctime = mapper::requireString(map, kPageModel, "ctime");
  p.utime = mapper::requireString(map, kPageModel, "utime");
  return p;
}

PageModel PageModel::fromJson(const std::string& text) {
  return fromMap(mapper::parseText(text, kPageModel));
}

Json PageModel::toMap() const {
  Json j = Json::object();
  j["id"] = id;
  j["uid"] = uid;
  j["pid"] = orNull(pid);
  j["pined"] = pined;
  j["type"] = type;
  j["content"] = content;
  j["content_snapshot"] = orNull(content_snapshot);
  j["text_content"] = orNull(text_content);
  j["external"] = orNull(external);
  j["ctime"] = ctime;
  j["utime"] = utime;
  return j;
}

std::string PageModel::toJson() const { return toMap().dump(); }

std::string PageModel::toString() const { return "PageModel" + mapToDisplayString(toMap()); }

std::size_t PageModel::hashCode() const { return std::hash<std::string>()(toJson()); }

PageModel PageModel::createEmptyPage() {
  PageModel p;
  p.id = genStrID();
  p.content = genEmptyPageContent();
  p.text_content = "";
  p.external = Json::object();
  p.ctime = getUTCTimeStr();
  p.utime = p.ctime;
  return p;
}

std::vector<PageAssetModel> PageModel::extractAssetsFromContent() const {
  AssetCollector c;
  c.visit(content);
  return std::move(c.result);
}

std::vector<std::string> PageModel::extractAssetIdsFromContent() const {
  AssetCollector c;
  c.idsOnly = true;
  c.visit(content);
  return std::move(c.ids);
}

PageModel PageModel::mergerFromServer(const PageModel& server) const {
  const bool serverNewer = compareTime(server.utime, utime) > 0;
  const PageModel& winner = serverNewer ? server : *this;
  PageModel merged;
  merged.id = id;
  merged.uid = uid;
  merged.type = type;
  merged.pid = winner.pid;
  merged.pined = winner.pined;
  merged.text_content = winner.text_content;
  merged.external = winner.external;
  merged.ctime = winner.ctime;
  merged.content = composeJsonOperations(content_snapshot ? *content_snapshot : Json::object(),
                                         content, server.content, serverNewer);
  // Both sides changed: neither side's time may stand for the merge, or the
  // side that wrote it would take the merge for its own version.
  merged.utime = utimeAfter(utime, server.utime);
  merged.content_snapshot = std::nullopt;
  return merged;
}

}  // namespace vellari
