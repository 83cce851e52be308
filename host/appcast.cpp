/*
 * Turns the XML of an update feed into a list of items and picks the newest one above the running
 * app. GLib's markup parser walks the text and calls onStart, onText and onEnd, which share one
 * ParseState: the open elements, the text since the last tag and the items so far. Attributes are
 * taken when an element opens, its text when it closes. newestUpdate ranks the items with
 * compareVersions, which splits version texts into runs of digits or letters and compares them
 * pair by pair.
 */
#include "appcast.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vellari::host {

namespace {

struct ParseState {
  std::vector<AppcastItem> items;
  std::vector<std::string> stack;
  bool sawChannel = false;
  std::string text;
};

const char* attribute(const gchar** names, const gchar** values, const char* name) {
  for (int i = 0; names[i]; ++i) {
    if (std::strcmp(names[i], name) == 0) return values[i];
  }
  return nullptr;
}

bool inItem(const ParseState& s) {
  for (const auto& e : s.stack) {
    if (e == "item") return true;
  }
  return false;
}

void onStart(GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values, gpointer data,
             GError**) {
  auto& s = *static_cast<ParseState*>(data);
  std::string name = element;
  if (name == "channel") s.sawChannel = true;
  // An item nested in another opens no new entry. The name goes on the stack only at the end, so
  // inItem looks at the ancestors alone; when it is true, items has an entry and back() is valid.
  if (name == "item" && !inItem(s)) s.items.emplace_back();
  if (name == "enclosure" && inItem(s)) {
    auto& item = s.items.back();
    if (const char* url = attribute(names, values, "url"); url && isWebAddress(url)) item.downloadUrl = url;
    // The attribute only fills a gap, while the element of the same name assigns outright in
    // onEnd, so a non-empty element wins whichever of the two comes first.
    if (const char* v = attribute(names, values, "sparkle:version"); v && item.version.empty()) item.version = v;
    if (const char* v = attribute(names, values, "sparkle:shortVersionString"); v && item.shortVersion.empty()) {
      item.shortVersion = v;
    }
  }
  s.stack.push_back(std::move(name));
  s.text.clear();
}

std::string trimmed(const std::string& t) {
  auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = t.find_last_not_of(" \t\r\n");
  return t.substr(b, e - b + 1);
}

void onEnd(GMarkupParseContext*, const gchar* element, gpointer data, GError**) {
  auto& s = *static_cast<ParseState*>(data);
  std::string name = element;
  // Takes the closing element itself off, so that back() below is its parent.
  if (!s.stack.empty()) s.stack.pop_back();
  // Only the item's own children count (not, say, a nested element's title).
  if (s.items.empty() || s.stack.empty() || s.stack.back() != "item") {
    s.text.clear();
    return;
  }
  auto& item = s.items.back();
  std::string value = trimmed(s.text);
  if (name == "title") item.title = value;
  if (name == "sparkle:version") item.version = value;
  if (name == "sparkle:shortVersionString") item.shortVersion = value;
  if (name == "sparkle:releaseNotesLink" && isWebAddress(value)) item.releaseNotesUrl = value;
  // A link only stands in while no enclosure gave an address; an enclosure that comes later still
  // replaces it.
  if (name == "link" && item.downloadUrl.empty() && isWebAddress(value)) item.downloadUrl = value;
  s.text.clear();
}

// Appends, because the text of one element can arrive in several calls, for example around a CDATA
// section.
void onText(GMarkupParseContext*, const gchar* text, gsize len, gpointer data, GError**) {
  static_cast<ParseState*>(data)->text.append(text, len);
}

// The numbers and words of a version text; separators (".", "-", "_",
// "+", blanks) only split them. "1.10b2" gives 1, 10, "b", 2.
std::vector<std::string> tokens(const std::string& v) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (!std::isalnum(c)) {
      ++i;
      continue;
    }
    const bool digit = std::isdigit(c);
    std::size_t j = i;
    // A run ends at a separator or where digits meet letters. The casts matter: the ctype
    // functions are undefined for negative char values.
    while (j < v.size() && std::isalnum(static_cast<unsigned char>(v[j])) &&
           static_cast<bool>(std::isdigit(static_cast<unsigned char>(v[j]))) == digit) {
      ++j;
    }
    out.push_back(v.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isNumber(const std::string& t) { return std::isdigit(static_cast<unsigned char>(t[0])); }

int compareNumbers(std::string a, std::string b) {
  // Compares digit strings without converting them, so no length overflows. Without leading zeros
  // the longer one is larger: "007" against "10" becomes "7" against "10" and gives -1. A text of
  // zeros only becomes empty, so "0" equals "00".
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool isWebAddress(const std::string& url) {
  auto starts = [&](const char* p) { return g_ascii_strncasecmp(url.c_str(), p, std::strlen(p)) == 0; };
  // The length checks ask for at least one character after the scheme, which is 8 or 7 characters
  // long.
  return (starts("https://") && url.size() > 8) || (starts("http://") && url.size() > 7);
}

std::vector<AppcastItem> parseAppcast(const std::string& xml) {
  ParseState state;
  GMarkupParser parser{};
  parser.start_element = onStart;
  parser.end_element = onEnd;
  parser.text = onText;
  // The flag sends CDATA content to onText; without it that content would go to the passthrough
  // callback, which is not set here.
  GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
  GError* err = nullptr;
  // The closing call reports elements still open at the end of the text, which the first call
  // alone accepts.
  bool ok = g_markup_parse_context_parse(ctx, xml.data(), static_cast<gssize>(xml.size()), &err) &&
            g_markup_parse_context_end_parse(ctx, &err);
  g_markup_parse_context_free(ctx);
  if (!ok) {
    std::string message = err ? err->message : "malformed feed";
    g_clear_error(&err);
    throw std::runtime_error("the update feed is not valid XML: " + message);
  }
  if (!state.sawChannel) throw std::runtime_error("the update feed has no channel");
  return state.items;
}

int compareVersions(const std::string& a, const std::string& b) {
  auto ta = tokens(a), tb = tokens(b);
  const std::size_t common = std::min(ta.size(), tb.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool na = isNumber(ta[i]), nb = isNumber(tb[i]);
    int c;
    if (na && nb) {
      c = compareNumbers(ta[i], tb[i]);
    } else if (na != nb) {
      c = na ? 1 : -1;  // a release number outranks a pre-release word
    } else {
      c = ta[i] < tb[i] ? -1 : (ta[i] > tb[i] ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (ta.size() == tb.size()) return 0;
  // More numbers make a later version ("1.2.1" > "1.2"); a trailing word
  // marks a pre-release of it ("2.0b1" < "2.0").
  const bool aLonger = ta.size() > tb.size();
  // The first part that only the longer text has decides. For "1.2" against "1.2.1" that is "1", a
  // number, so the longer b wins and the result is -1.
  const std::string& next = aLonger ? ta[common] : tb[common];
  const int longerWins = isNumber(next) ? 1 : -1;
  return aLonger ? longerWins : -longerWins;
}

std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const std::string& currentVersion,
                                        const std::string& currentBuild) {
  std::optional<AppcastItem> best;
  auto newer = [&](const AppcastItem& item) {
    // An item with a build number is judged by it alone, even if its short version is higher. One
    // with neither text is never newer.
    if (!item.version.empty()) return compareVersions(item.version, currentBuild) > 0;
    return !item.shortVersion.empty() && compareVersions(item.shortVersion, currentVersion) > 0;
  };
  auto key = [](const AppcastItem& item) { return item.version.empty() ? item.shortVersion : item.version; };
  for (const auto& item : items) {
    if (!newer(item)) continue;
    // Strictly greater, so of equal versions the first in the feed stays.
    if (!best || compareVersions(key(item), key(*best)) > 0) best = item;
  }
  return best;
}

}  // namespace vellari::host
