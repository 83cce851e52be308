#include "components/webview/commands/search.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "runtime/attempt.h"
#include "utils/date_text.h"
#include "services/database/folder.h"
#include "services/database/page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace vellari {

namespace {

constexpr std::int64_t kDefaultPageSize = 20;

// An integer written the way the web application may send one in a text:
// optional blanks, an optional sign, decimal digits or 0x and hex digits.
std::optional<std::int64_t> parseIntText(std::string_view raw) {
  std::string t = trimText(raw);
  std::string_view s(t);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
  }
  if (!negative && v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> readInt(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
  }
  return parseIntText(textForm(value));
}

// A decimal number in a text: digits with an optional fraction and exponent.
std::optional<double> parseNumberText(const std::string& t) {
  if (auto i = parseIntText(t)) return static_cast<double>(*i);
  std::size_t k = 0;
  if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
  std::size_t digits = 0;
  while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k, ++digits;
  if (k < t.size() && t[k] == '.') {
    ++k;
    while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) ++k, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
    std::size_t expDigits = 0;
    while (e < t.size() && std::isdigit(static_cast<unsigned char>(t[e]))) ++e, ++expDigits;
    if (expDigits == 0) return std::nullopt;
    k = e;
  }
  if (k != t.size()) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

std::int64_t integerPart(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::optional<std::string> trimmedOrNull(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  std::string t = v->is_string() ? trimText(v->get_ref<const std::string&>()) : trimText(textForm(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// The node table refers into the rows it was built from; only values that
// needed trimming or a text form are copied, into the arena.
using Arena = std::deque<std::string>;

bool mayNeedTrim(unsigned char c) { return c <= 0x20 || c >= 0x80; }

std::string_view trimmedView(const Json* v, Arena& arena) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) {
    const std::string& t = v->get_ref<const std::string&>();
    if (t.empty() || (!mayNeedTrim(static_cast<unsigned char>(t.front())) &&
                      !mayNeedTrim(static_cast<unsigned char>(t.back())))) {
      return t;
    }
    arena.push_back(trimText(t));
  } else {
    arena.push_back(trimText(textForm(*v)));
  }
  return arena.back();
}

// A member of a row of the light page list: looked up first at the place
// where that list puts it (id, pid, uid, title, title_icon, type, pined,
// ctime, utime), then anywhere, as findMember does.
enum class LiteAt : std::size_t { id = 0, pid = 1, title = 3, ctime = 7, utime = 8 };

const Json* liteMember(const Json& row, std::string_view key, LiteAt at) {
  if (row.is_object()) {
    const auto& members = row.get_ref<const Json::object_t&>();
    const auto i = static_cast<std::size_t>(at);
    if (i < members.size() && (members.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
      return &(members.begin() + static_cast<std::ptrdiff_t>(i))->second;
    }
  }
  return findMember(row, key);
}

struct Node {
  std::string_view title;
  std::string_view pid;  // empty: no parent
};

using NodeTable = std::unordered_map<std::string_view, Node>;

bool endsWalk(std::string_view id) { return id == "root" || id == "pined"; }

void addNodes(NodeTable& nodes, const std::vector<Json>& rows, Arena& arena) {
  for (const auto& row : rows) {
    std::string_view id = trimmedView(findMember(row, "id"), arena);
    if (id.empty()) continue;
    nodes[id] = Node{trimmedView(findMember(row, "title"), arena), trimmedView(findMember(row, "pid"), arena)};
  }
}

std::unordered_set<std::string> buildFolderScopeSet(const std::vector<std::string>& pids,
                                                    const std::vector<Json>& folderRows) {
  std::unordered_set<std::string> scope;
  if (pids.empty()) return scope;
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& row : folderRows) {
    auto id = trimmedOrNull(findMember(row, "id"));
    if (!id) continue;
    children[trimmedOrNull(findMember(row, "pid")).value_or("root")].push_back(*id);
  }
  std::vector<std::string> queue(pids.begin(), pids.end());
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::string id = queue[head];
    if (!scope.insert(id).second) continue;
    auto it = children.find(id);
    if (it != children.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  return scope;
}

bool isInFolderScope(std::string_view start, const std::unordered_set<std::string>& scope,
                     const NodeTable& nodes) {
  std::unordered_set<std::string_view> visited;
  std::string_view id = start;
  std::string probe;
  for (;;) {
    if (visited.count(id)) return false;
    probe.assign(id);
    if (scope.count(probe)) return true;
    if (endsWalk(id)) return false;
    visited.insert(id);
    auto it = nodes.find(id);
    id = (it == nodes.end() || it->second.pid.empty()) ? std::string_view("root") : it->second.pid;
  }
}

std::string buildNodePath(const std::optional<std::string_view>& pid, const NodeTable& nodes) {
  if (!pid || endsWalk(*pid)) return "";
  std::vector<std::string_view> titles;
  std::unordered_set<std::string_view> visited;
  std::string_view id = *pid;
  while (!endsWalk(id) && !visited.count(id)) {
    auto it = nodes.find(id);
    if (it == nodes.end()) break;
    visited.insert(id);
    if (!it->second.title.empty()) titles.push_back(it->second.title);
    id = it->second.pid.empty() ? std::string_view("root") : it->second.pid;
  }
  std::string path;
  for (auto t = titles.rbegin(); t != titles.rend(); ++t) {
    if (!path.empty()) path += " / ";
    path += *t;
  }
  return path;
}

std::int64_t clampedProduct(std::int64_t a, std::int64_t b) {
  __int128 p = static_cast<__int128>(a) * b;
  if (p > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(p);
}

}  // namespace

std::optional<std::string> normalizeSearchString(const Json& value, bool lowerCase) {
  if (value.is_null()) return std::nullopt;
  std::string t = trimText(textForm(value));
  if (t.empty()) return std::nullopt;
  return lowerCase ? lowerText(t) : t;
}

std::vector<std::string> normalizeSearchStringList(const Json& value, bool lowerCase) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& e : value) {
    if (e.is_null()) continue;
    std::string t = trimText(textForm(e));
    if (t.empty()) continue;
    if (lowerCase) t = lowerText(t);
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::int64_t parseSearchPositiveInt(const Json& value) {
  auto v = readInt(value);
  return v && *v >= 1 ? *v : kDefaultPageSize;
}

std::int64_t parseSearchPage(const Json& value) {
  auto v = readInt(value);
  return v && *v >= 0 ? *v : 0;
}

std::optional<std::int64_t> parseSearchLimit(const Json& value) {
  auto v = readInt(value);
  if (v && *v >= 1) return v;
  return std::nullopt;
}

namespace {

// Whether the text has only characters that parseNumberText may accept: a
// time text (blanks, colons) is not read as a number first.
bool mayBeNumberText(std::string_view t) {
  for (char c : t) {
    const bool numberChar = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'x' ||
                            c == 'X' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!numberChar) return false;
  }
  return true;
}

}  // namespace

// Every page of a search passes through here: the text is read where it is,
// without copies.
std::int64_t searchTimestamp(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return integerPart(static_cast<double>(value.get<std::uint64_t>()));
  if (value.is_number_float()) return integerPart(value.get<double>());
  if (!value.is_string()) return 0;
  const std::string_view t = trimWhiteSpace(value.get_ref<const std::string&>());
  if (t.empty()) return 0;
  if (mayBeNumberText(t)) {
    if (auto n = parseNumberText(std::string(t))) return integerPart(*n);
  }
  if (auto d = parseDateTimeText(t)) return toEpochMillis(*d);
  if (auto blank = t.find(' '); blank != std::string_view::npos) {
    std::string withT(t);
    withT[blank] = 'T';
    if (auto d = parseDateTimeText(withT)) return toEpochMillis(*d);
  }
  return 0;
}

namespace {

// The slice [start, end) of a paged reply and its totals.
struct PageRange {
  std::int64_t total, limitedTotal, start, end;
};

PageRange pageRange(std::int64_t total, std::int64_t page, std::int64_t pageSize,
                    std::optional<std::int64_t> limit) {
  PageRange r{};
  r.total = total;
  r.limitedTotal = limit ? std::min(total, *limit) : total;
  r.start = clampedProduct(page, pageSize);
  r.end = r.start < r.limitedTotal ? std::min(r.start + pageSize, r.limitedTotal) : r.start;
  return r;
}

Json pagedReply(Json slice, const PageRange& r, std::int64_t page, std::int64_t pageSize) {
  Json data = Json::object();
  data["items"] = std::move(slice);
  data["page"] = page;
  data["pageSize"] = pageSize;
  data["total"] = r.total;
  data["limitedTotal"] = r.limitedTotal;
  data["hasMore"] = r.end < r.limitedTotal;
  return data;
}

}  // namespace

Json paginateSearchItems(const Json& items, std::int64_t page, std::int64_t pageSize,
                         std::optional<std::int64_t> limit) {
  const PageRange r = pageRange(static_cast<std::int64_t>(items.size()), page, pageSize, limit);
  Json slice = Json::array();
  for (std::int64_t i = r.start; i < r.end; ++i) slice.push_back(items[static_cast<std::size_t>(i)]);
  return pagedReply(std::move(slice), r, page, pageSize);
}

Json searchPagesIn(const Json& call, const std::vector<Json>& folderRows,
                   const std::vector<Json>& litePages) {
  auto arg = [&](const char* key) -> const Json& {
    static const Json null;
    const Json* v = findMember(call, key);
    return v ? *v : null;
  };
  const auto pids = normalizeSearchStringList(arg("pids"), false);
  const auto keywords = normalizeSearchStringList(arg("keywords"), true);
  const auto excludeKeywords = normalizeSearchStringList(arg("excludeKeywords"), true);
  const auto localKeyword = normalizeSearchString(arg("localKeyword"), true);
  const std::string sortBy = normalizeSearchString(arg("sortBy"), false).value_or("utime_desc");
  const auto limit = parseSearchLimit(arg("limit"));
  const auto page = parseSearchPage(arg("page"));
  const auto pageSize = parseSearchPositiveInt(arg("pageSize"));


  // What the walks up the parent chain find depends on the parent alone, and
  // many pages share a parent: one entry per parent id.
  // The ids are views into the rows (or the arena), which outlive the search.
  struct Parent {
    std::optional<std::string_view> pid;
    std::optional<bool> inScope;
    std::optional<std::string> path;
  };
  std::unordered_map<std::string_view, Parent> parents;
  Arena arena;
  NodeTable nodes;
  auto pathOf = [&](Parent& p) -> const std::string& {
    if (!p.path) p.path = buildNodePath(p.pid, nodes);
    return *p.path;
  };

  const bool byCtime = sortBy.rfind("ctime", 0) == 0;
  const bool ascending = sortBy.size() >= 3 && sortBy.compare(sortBy.size() - 3, 3, "asc") == 0;
  const char* field = byCtime ? "ctime" : "utime";
  const char* other = byCtime ? "utime" : "ctime";
  const LiteAt fieldAt = byCtime ? LiteAt::ctime : LiteAt::utime;
  const LiteAt otherAt = byCtime ? LiteAt::utime : LiteAt::ctime;

  // Only the page of results is copied out; the matches are kept as
  // references into the light list until then.
  struct Match {
    const Json* page;
    std::pair<const std::string_view, Parent>* parent;
    std::int64_t sortKey;
  };
  // Every walk moves from a parent id to that node's parent id, so only the
  // pages that some page or folder names as its parent can be reached: the
  // node table holds every folder but only those pages.
  std::vector<std::pair<const std::string_view, Parent>*> parentOf(litePages.size());
  for (std::size_t k = 0; k < litePages.size(); ++k) {
    const std::string_view pid = trimmedView(liteMember(litePages[k], "pid", LiteAt::pid), arena);
    const std::string_view parentKey = pid.empty() ? std::string_view("root") : pid;
    auto pit = parents.find(parentKey);
    if (pit == parents.end()) {
      std::optional<std::string_view> named;
      if (!pid.empty()) named = pid;
      pit = parents.emplace(parentKey, Parent{named, {}, {}}).first;
    }
    parentOf[k] = &*pit;
  }
  addNodes(nodes, folderRows, arena);
  std::unordered_set<std::string_view> parentIds;
  for (const auto& [id, node] : nodes) {
    if (!node.pid.empty()) parentIds.insert(node.pid);
  }
  for (const auto& [id, parent] : parents) parentIds.insert(id);
  for (const auto& row : litePages) {
    std::string_view id = trimmedView(liteMember(row, "id", LiteAt::id), arena);
    if (id.empty() || !parentIds.count(id)) continue;
    nodes[id] = Node{trimmedView(liteMember(row, "title", LiteAt::title), arena),
                     trimmedView(liteMember(row, "pid", LiteAt::pid), arena)};
  }
  const auto scope = buildFolderScopeSet(pids, folderRows);

  std::vector<Match> matches;
  matches.reserve(litePages.size());
  const bool readsTitle = !keywords.empty() || !excludeKeywords.empty() || localKeyword;
  for (std::size_t k = 0; k < litePages.size(); ++k) {
    const Json& pageMap = litePages[k];
    auto* pit = parentOf[k];
    Parent& parent = pit->second;
    if (!pids.empty()) {
      if (!parent.inScope) parent.inScope = isInFolderScope(pit->first, scope, nodes);
      if (!*parent.inScope) continue;
    }
    const std::string lowerTitle =
        readsTitle ? lowerText(trimmedOrNull(liteMember(pageMap, "title", LiteAt::title)).value_or("")) : std::string();
    if (!keywords.empty() &&
        std::none_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return contains(lowerTitle, k); })) {
      continue;
    }
    if (!excludeKeywords.empty() || localKeyword) {
      const std::string text = lowerTitle + " " + lowerText(pathOf(parent));
      if (std::any_of(excludeKeywords.begin(), excludeKeywords.end(),
                      [&](const std::string& k) { return contains(text, k); })) {
        continue;
      }
      if (localKeyword && !contains(text, *localKeyword)) continue;
    }
    const Json* v = liteMember(pageMap, field, fieldAt);
    if (!v || v->is_null()) v = liteMember(pageMap, other, otherAt);
    matches.push_back({&pageMap, pit, v ? searchTimestamp(*v) : 0});
  }

  auto before = [&](const Match& a, const Match& b) {
    return ascending ? a.sortKey < b.sortKey : a.sortKey > b.sortKey;
  };
  // The light list comes newest first: the default order is usually there
  // already, and a stable sort would leave it as it is.
  if (!std::is_sorted(matches.begin(), matches.end(), before)) {
    std::stable_sort(matches.begin(), matches.end(), before);
  }
  const PageRange r = pageRange(static_cast<std::int64_t>(matches.size()), page, pageSize, limit);
  Json slice = Json::array();
  for (std::int64_t i = r.start; i < r.end; ++i) {
    const Match& m = matches[static_cast<std::size_t>(i)];
    Json item = *m.page;
    item["path"] = pathOf(m.parent->second);
    item["folder_id"] = std::string(m.parent->first);
    slice.push_back(std::move(item));
  }
  return pagedReply(std::move(slice), r, page, pageSize);
}

Json collectSecDocsItems(const std::vector<PageModel>& pages) {
  Json items = Json::array();
  for (const auto& page : pages) {
    const Json* data = findMember(page.content, "data");
    if (!data || !data->is_array()) {
      throw std::runtime_error("secure document " + page.id + ": its content's data is not a list");
    }
    Json pageTitle;
    if (const Json* tc = findMember(page.content, "titleConfig"); tc && tc->is_object()) {
      if (const Json* t = findMember(*tc, "title")) pageTitle = *t;
    }
    for (const auto& element : *data) {
      if (!element.is_object()) {
        throw std::runtime_error("secure document " + page.id + ": an item of its data is not a map");
      }
      Json item = element;
      item["pageTitle"] = pageTitle;
      item["pageId"] = page.id;
      items.push_back(std::move(item));
    }
  }
  return items;
}

namespace {

const Json& argOf(const Json& call, const char* key) {
  static const Json null;
  auto it = call.find(key);
  return it == call.end() ? null : *it;
}

}  // namespace

Task<Json> searchPages(Json call) {
  auto steps = [&]() -> Task<Json> {
    auto folders = co_await queryFoldersDB();
    // A named argument: gcc 12 destroys a defaulted coroutine argument twice.
    LitePagesQuery all;
    auto pages = co_await queryLitePagesDB(std::move(all));
    co_return webviewOk(searchPagesIn(call, folders, pages));
  };
  Attempt<Json> reply = co_await attempt(steps);
  if (reply.ok()) co_return std::move(reply).value();
  co_return webviewError(failureText(reply.error()));
}

Task<Json> searchSecDocsItems(Json call) {
  auto steps = [&]() -> Task<Json> {
    auto keywords = normalizeSearchStringList(argOf(call, "keywords"), true);
    auto pids = optTextListArg(call, "pids");
    std::optional<std::vector<std::string>> pageIds;
    if (auto raw = optTextListArg(call, "pageIds")) {
      std::vector<std::string> ids;
      std::unordered_set<std::string> seen;
      for (const auto& id : *raw) {
        std::string t = trimText(id);
        if (!t.empty() && seen.insert(t).second) ids.push_back(std::move(t));
      }
      if (!ids.empty()) pageIds = std::move(ids);
    }
    const auto pageSize = parseSearchPositiveInt(argOf(call, "limit"));
    const auto page = parseSearchPage(argOf(call, "page"));
    auto pages = co_await queryPagesByPidsAndPageIdsDB(std::move(keywords), std::move(pageIds),
                                                       "secdocs", std::move(pids));
    Json items = collectSecDocsItems(pages);
    co_return webviewOk(paginateSearchItems(items, page, pageSize, std::nullopt));
  };
  Attempt<Json> reply = co_await attempt(steps);
  if (reply.ok()) co_return std::move(reply).value();
  co_return webviewError(failureText(reply.error()));
}

Task<Json> execSearchActions(Json args) {
  // Unlike the other groups, search failures are only answered, not logged.
  static const CommandGroup group{
      .logText = nullptr,
      .actions = {{"searchSecDocsItems", searchSecDocsItems}, {"searchPages", searchPages}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
