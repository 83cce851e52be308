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
#include <functional>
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

// A text's trimmed part, in place.
std::string_view trimmedView(std::string_view t) {
  if (t.empty() || (!mayNeedTrim(static_cast<unsigned char>(t.front())) &&
                    !mayNeedTrim(static_cast<unsigned char>(t.back())))) {
    return t;
  }
  return trimWhiteSpace(t);
}

std::string_view trimmedView(const Json* v, Arena& arena) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return trimmedView(v->get_ref<const std::string&>());
  arena.push_back(trimText(textForm(*v)));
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

namespace {

// A time text's sort value. Every page of a search passes through here: the
// text is read where it is, without copies.
std::int64_t timestampOfText(std::string_view raw) {
  const std::string_view t = trimWhiteSpace(raw);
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

}  // namespace

std::int64_t searchTimestamp(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return integerPart(static_cast<double>(value.get<std::uint64_t>()));
  if (value.is_number_float()) return integerPart(value.get<double>());
  if (!value.is_string()) return 0;
  return timestampOfText(value.get_ref<const std::string&>());
}

namespace {

// A time as the database writes it, "YYYY-MM-DD HH:MM:SS", keeps its hour's
// start: a list sorted by time asks for the same hour many times in a row,
// and the rest of such a time only adds its minutes and seconds (as the
// reader of times does for any time inside the ranges of its fields).
struct HourMemo {
  char hour[13] = {};
  bool held = false;
  std::int64_t startMillis = 0;
};

std::int64_t timeTextWithin(std::string_view t, HourMemo& memo) {
  auto digits = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':') {
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
              minute = digits(14, 2), second = digits(17, 2);
    if (year >= 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 &&
        minute >= 0 && minute <= 59 && second >= 0 && second <= 59) {
      const std::int64_t within = (static_cast<std::int64_t>(minute) * 60 + second) * 1000;
      if (memo.held && std::equal(memo.hour, memo.hour + 13, t.data())) return memo.startMillis + within;
      const std::optional<MicroTime> read = parseDateTimeText(t);
      if (!read) return timestampOfText(t);
      const std::int64_t millis = toEpochMillis(*read);
      std::copy(t.data(), t.data() + 13, memo.hour);
      memo.held = true;
      memo.startMillis = millis - within;
      return millis;
    }
  }
  return timestampOfText(t);
}

std::int64_t timestampWithin(const Json& value, HourMemo& memo) {
  if (value.is_string()) return timeTextWithin(value.get_ref<const std::string&>(), memo);
  return searchTimestamp(value);
}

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

namespace {

bool sortsByCtime(const std::string& sortBy) { return sortBy.rfind("ctime", 0) == 0; }

std::string sortByOf(const Json& call) {
  static const Json null;
  const Json* v = findMember(call, "sortBy");
  return normalizeSearchString(v ? *v : null, false).value_or("utime_desc");
}

// What the walks up the parent chain find depends on the parent alone, and
// many pages share a parent: one entry per parent id.
struct Parent {
  std::optional<std::string_view> pid;
  std::optional<bool> inScope;
  std::optional<std::string> path;
};

using ParentEntry = std::pair<const std::string_view, Parent>;

std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

// A set of texts, numbered in the order they came, kept in two blocks of
// memory (the texts side by side, and the table): a lookup that hits
// compares with a text next to the others, not with one somewhere among the
// rows. The caller hands in each text's hash.
class KeyTable {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  // The number of `key`, which joins the set if it is new.
  std::pair<std::uint32_t, bool> intern(std::string_view key, std::size_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t at = hash & (slots_.size() - 1);
    for (;; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (slot.index == kNone) break;
      if (slot.hash == hash && text(slot) == key) return {slot.index, false};
    }
    Slot& slot = slots_[at];
    slot = Slot{hash, static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(key.size()), count_};
    pool_.append(key);
    offsets_.push_back({slot.offset, slot.length});
    return {count_++, true};
  }
  std::uint32_t find(std::string_view key, std::size_t hash) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.index == kNone) return kNone;
      if (slot.hash == hash && text(slot) == key) return slot.index;
    }
  }
  std::uint32_t size() const { return count_; }
  // Valid until the next text joins.
  std::string_view key(std::uint32_t index) const {
    return std::string_view(pool_).substr(offsets_[index].first, offsets_[index].second);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t offset = 0, length = 0;
    std::uint32_t index = kNone;
  };
  std::string_view text(const Slot& slot) const { return std::string_view(pool_).substr(slot.offset, slot.length); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    for (const Slot& slot : old) {
      if (slot.index == kNone) continue;
      std::size_t at = slot.hash & (slots_.size() - 1);
      while (slots_[at].index != kNone) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::string pool_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets_;
  std::vector<Slot> slots_;
  std::uint32_t count_ = 0;
};

// What the search reads of each row of the light list, taken row by row in
// the list's order: by the database worker as it reads each row (the row is
// then still in the processor's cache; read afterwards, each of many
// thousand rows is a trip to memory), or over a list already read. The views
// point into the rows, whose texts stay where they are when the list moves,
// or into the arena here.
class SearchRows {
 public:
  explicit SearchRows(bool byCtime) : byCtime_(byCtime) {}
  SearchRows(const SearchRows&) = delete;
  SearchRows& operator=(const SearchRows&) = delete;

  // A row of the light list as maps.
  void add(const Json& row) {
    const std::string_view pid = trimmedView(liteMember(row, "pid", LiteAt::pid), arena_);
    const std::string_view id = trimmedView(liteMember(row, "id", LiteAt::id), arena_);
    const Json* v = liteMember(row, byCtime_ ? "ctime" : "utime", byCtime_ ? LiteAt::ctime : LiteAt::utime);
    if (!v || v->is_null()) v = liteMember(row, byCtime_ ? "utime" : "ctime", byCtime_ ? LiteAt::utime : LiteAt::ctime);
    const std::int64_t sortKey = v ? timestampWithin(*v, hours_) : 0;
    push(pid, id, sortKey, trimmedView(liteMember(row, "title", LiteAt::title), arena_));
  }
  // Row `i` of the compact list; its times are always texts.
  void add(const LitePageList& list, std::size_t i) {
    const std::string_view pid = trimmedView(list.text(i, LitePageList::pid));
    const std::string_view id = trimmedView(list.text(i, LitePageList::id));
    const std::int64_t sortKey =
        timeTextWithin(list.text(i, byCtime_ ? LitePageList::ctime : LitePageList::utime), hours_);
    const Json* nonText = list.nonText(i, LitePageList::title);
    push(pid, id, sortKey, nonText ? trimmedView(nonText, arena_) : trimmedView(list.text(i, LitePageList::title)));
  }
  // After the last row: the parents, in the order the rows first named them.
  void finish() {
    parents_.reserve(parentKeys_.size());
    for (std::uint32_t i = 0; i < parentKeys_.size(); ++i) {
      const std::string_view key = parentKeys_.key(i);
      std::optional<std::string_view> named;
      if (named_[i]) named = key;
      parents_.emplace_back(key, Parent{named, {}, {}});
    }
  }

  struct Row {
    std::uint32_t parent;  // in parents()
    std::string_view id;
    std::size_t idHash;
    std::int64_t sortKey;
    std::string_view title, pid;  // trimmed
  };
  bool byCtime() const { return byCtime_; }
  const std::vector<Row>& rows() const { return rows_; }
  const KeyTable& parentKeys() const { return parentKeys_; }
  std::vector<ParentEntry>& parents() { return parents_; }

 private:
  // The row's trimmed parent, id and title, and its sort value.
  void push(std::string_view pid, std::string_view id, std::int64_t sortKey, std::string_view title) {
    const std::string_view parentKey = pid.empty() ? std::string_view("root") : pid;
    auto [parent, added] = parentKeys_.intern(parentKey, hashOf(parentKey));
    if (added) named_.push_back(!pid.empty());
    rows_.push_back(Row{parent, id, hashOf(id), sortKey, title, pid});
  }

  bool byCtime_;
  HourMemo hours_;
  Arena arena_;
  KeyTable parentKeys_;
  std::vector<bool> named_;
  std::vector<ParentEntry> parents_;
  std::vector<Row> rows_;
};

// The search over the rows `prepared` read; `itemOf(k)` makes the map of
// the list's row k, for the rows of the reply page only.
Json searchPagesPrepared(const Json& call, const std::vector<Json>& folderRows, SearchRows& prepared,
                         const std::function<Json(std::size_t)>& itemOf) {
  auto arg = [&](const char* key) -> const Json& {
    static const Json null;
    const Json* v = findMember(call, key);
    return v ? *v : null;
  };
  const auto pids = normalizeSearchStringList(arg("pids"), false);
  const auto keywords = normalizeSearchStringList(arg("keywords"), true);
  const auto excludeKeywords = normalizeSearchStringList(arg("excludeKeywords"), true);
  const auto localKeyword = normalizeSearchString(arg("localKeyword"), true);
  const std::string sortBy = sortByOf(call);
  const auto limit = parseSearchLimit(arg("limit"));
  const auto page = parseSearchPage(arg("page"));
  const auto pageSize = parseSearchPositiveInt(arg("pageSize"));
  if (prepared.byCtime() != sortsByCtime(sortBy)) {
    throw std::logic_error("the search's rows were read for another call");
  }
  const bool ascending = sortBy.size() >= 3 && sortBy.compare(sortBy.size() - 3, 3, "asc") == 0;

  Arena arena;
  NodeTable nodes;
  auto pathOf = [&](Parent& p) -> const std::string& {
    if (!p.path) p.path = buildNodePath(p.pid, nodes);
    return *p.path;
  };

  // Every walk moves from a parent id to that node's parent id, so only the
  // pages that some page or folder names as its parent can be reached: the
  // node table holds every folder but only those pages.
  addNodes(nodes, folderRows, arena);
  KeyTable folderParents;
  for (const auto& [id, node] : nodes) {
    if (!node.pid.empty()) folderParents.intern(node.pid, hashOf(node.pid));
  }
  const KeyTable& pageParents = prepared.parentKeys();
  const std::vector<SearchRows::Row>& rows = prepared.rows();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const SearchRows::Row& row = rows[k];
    if (row.id.empty()) continue;
    if (pageParents.find(row.id, row.idHash) == KeyTable::kNone &&
        folderParents.find(row.id, row.idHash) == KeyTable::kNone) {
      continue;
    }
    nodes[row.id] = Node{row.title, row.pid};
  }
  const auto scope = buildFolderScopeSet(pids, folderRows);

  // Only the page of results is made into maps; the matches are kept as
  // places in the light list until then.
  struct Match {
    std::size_t row;
    ParentEntry* parent;
    std::int64_t sortKey;
  };
  std::vector<Match> matches;
  matches.reserve(rows.size());
  const bool readsTitle = !keywords.empty() || !excludeKeywords.empty() || localKeyword;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ParentEntry* pit = &prepared.parents()[rows[k].parent];
    Parent& parent = pit->second;
    if (!pids.empty()) {
      if (!parent.inScope) parent.inScope = isInFolderScope(pit->first, scope, nodes);
      if (!*parent.inScope) continue;
    }
    if (readsTitle) {
      const std::string lowerTitle = lowerText(rows[k].title);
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
    }
    matches.push_back({k, pit, rows[k].sortKey});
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
    Json item = itemOf(m.row);
    item["path"] = pathOf(m.parent->second);
    item["folder_id"] = std::string(m.parent->first);
    slice.push_back(std::move(item));
  }
  return pagedReply(std::move(slice), r, page, pageSize);
}

}  // namespace

Json searchPagesIn(const Json& call, const std::vector<Json>& folderRows,
                   const std::vector<Json>& litePages) {
  SearchRows rows(sortsByCtime(sortByOf(call)));
  for (const Json& row : litePages) rows.add(row);
  rows.finish();
  return searchPagesPrepared(call, folderRows, rows, [&](std::size_t k) { return litePages[k]; });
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
    // Each row is read for the search on the worker as it joins the list;
    // maps are made for the reply's rows only.
    auto rows = std::make_shared<SearchRows>(sortsByCtime(sortByOf(call)));
    std::function<void(const LitePageList&, std::size_t)> onRow = [rows](const LitePageList& list,
                                                                        std::size_t i) { rows->add(list, i); };
    auto pages = co_await queryLitePageListDB(std::move(all), std::move(onRow));
    rows->finish();
    co_return webviewOk(searchPagesPrepared(call, folders, *rows, [&](std::size_t k) { return pages.map(k); }));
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
