#include "utils/jot/jsondiff.h"

#include "utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vellari {

const char* operationText(Operation operation) {
  switch (operation) {
    case Operation::remove:
      return "REMOVE";
    case Operation::add:
      return "ADD";
    case Operation::update:
      return "UPDATE";
  }
  return "UPDATE";
}

Json IChange::toJson() const {
  Json j = Json::object();
  j["type"] = operationText(type);
  j["key"] = key;
  if (embeddedKey) j["embeddedKey"] = *embeddedKey;
  if (!value.is_null()) j["value"] = value;
  if (!oldValue.is_null()) j["oldValue"] = oldValue;
  if (changes) {
    Json list = Json::array();
    for (const auto& c : *changes) list.push_back(c.toJson());
    j["changes"] = std::move(list);
  }
  return j;
}

std::optional<std::string> getTypeOfObj(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "String";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "Number";
    case Json::value_t::boolean:
      return "Boolean";
    case Json::value_t::array:
      return "Array";
    case Json::value_t::object:
      return "Object";
    default:
      return std::nullopt;
  }
}

namespace {

// Membership in `values`, by JSON equality. Texts (the usual case: key lists)
// go through a hash set; other values are few and compared one by one.
class JsonMembership {
 public:
  explicit JsonMembership(const std::vector<Json>& values) {
    for (const auto& v : values) {
      if (v.is_string()) {
        texts_.insert(v.get_ref<const std::string&>());
      } else {
        others_.push_back(&v);
      }
    }
  }
  bool contains(const Json& v) const {
    if (v.is_string()) return texts_.count(v.get_ref<const std::string&>()) > 0;
    return std::any_of(others_.begin(), others_.end(), [&](const Json* o) { return *o == v; });
  }

 private:
  std::unordered_set<std::string_view> texts_;
  std::vector<const Json*> others_;
};

}  // namespace

std::vector<Json> arrayIntersection(const std::vector<Json>& first, const std::vector<Json>& second) {
  JsonMembership in(second);
  std::vector<Json> out;
  for (const auto& v : first)
    if (in.contains(v)) out.push_back(v);
  return out;
}

std::vector<Json> arrayDifference(const std::vector<Json>& first, const std::vector<Json>& second) {
  JsonMembership in(second);
  std::vector<Json> out;
  for (const auto& v : first)
    if (!in.contains(v)) out.push_back(v);
  return out;
}

namespace {

using Changes = std::vector<IChange>;

IChange makeChange(Operation type, std::string key, Json value = nullptr, Json oldValue = nullptr) {
  IChange c;
  c.type = type;
  c.key = std::move(key);
  c.value = std::move(value);
  c.oldValue = std::move(oldValue);
  return c;
}

// Key lookup into an object. ordered_json looks keys up by a linear scan, so
// larger objects get a hash index to keep the comparison linear overall.
class KeyIndex {
 public:
  explicit KeyIndex(const Json& object) : object_(object) {
    if (object.size() > kLinearLimit) {
      index_.reserve(object.size());
      for (auto it = object.begin(); it != object.end(); ++it) index_.emplace(it.key(), &it.value());
    }
  }
  const Json* find(const std::string& key) const {
    if (object_.size() > kLinearLimit) {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : it->second;
    }
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

 private:
  static constexpr std::size_t kLinearLimit = 8;
  const Json& object_;
  std::unordered_map<std::string_view, const Json*> index_;
};

class Comparer {
 public:
  explicit Comparer(const Options& options) : options_(options) {
    skip_.insert(options.keysToSkip.begin(), options.keysToSkip.end());
  }

  // `key` is null for the compared values themselves (an empty stack).
  void compare(const Json& oldValue, const Json& newValue, const std::string* key,
               const std::string& keyPath, Changes& out) {
    auto oldType = getTypeOfObj(oldValue);
    auto newType = getTypeOfObj(newValue);
    std::string changeKey = key ? *key : kRootKey;
    if (oldType != newType) {
      if (options_.treatTypeChangeAsReplace) {
        out.push_back(makeChange(Operation::remove, changeKey, oldValue));
        out.push_back(makeChange(Operation::add, std::move(changeKey), newValue));
      } else {
        out.push_back(makeChange(Operation::update, std::move(changeKey), newValue, oldValue));
      }
      return;
    }
    if (!oldType) return;
    if (*oldType == "Object") {
      Changes d;
      compareObject(oldValue, newValue, keyPath, false, d);
      if (d.empty()) return;
      if (!key) {
        for (auto& c : d) out.push_back(std::move(c));
        return;
      }
      IChange c = makeChange(Operation::update, std::move(changeKey));
      c.changes = std::move(d);
      out.push_back(std::move(c));
      return;
    }
    if (*oldType == "Array") {
      Changes d;
      compareArray(oldValue, newValue, keyPath, d);
      if (d.empty()) return;
      IChange c = makeChange(Operation::update, std::move(changeKey));
      c.embeddedKey = kIndexKey;
      c.changes = std::move(d);
      out.push_back(std::move(c));
      return;
    }
    // Texts, numbers, booleans: numbers compare by value, so 1 equals 1.0.
    if (oldValue != newValue) out.push_back(makeChange(Operation::update, std::move(changeKey), newValue, oldValue));
  }

 private:
  std::string childPath(const std::string& keyPath, const std::string& key, bool fixedPath) const {
    if (fixedPath) return keyPath;
    return keyPath.empty() ? key : keyPath + "." + key;
  }
  bool skipped(const std::string& path, bool fixedPath) const {
    return !fixedPath && !skip_.empty() && skip_.count(path) > 0;
  }

  void compareObject(const Json& oldObj, const Json& newObj, const std::string& keyPath, bool fixedPath,
                     Changes& out) {
    KeyIndex oldKeys(oldObj);
    KeyIndex newKeys(newObj);
    for (auto it = oldObj.begin(); it != oldObj.end(); ++it) {
      const Json* other = newKeys.find(it.key());
      if (!other) continue;
      std::string path = childPath(keyPath, it.key(), fixedPath);
      if (skipped(path, fixedPath)) continue;
      compare(it.value(), *other, &it.key(), path, out);
    }
    for (auto it = newObj.begin(); it != newObj.end(); ++it) {
      if (oldKeys.find(it.key())) continue;
      if (skipped(childPath(keyPath, it.key(), fixedPath), fixedPath)) continue;
      out.push_back(makeChange(Operation::add, it.key(), it.value()));
    }
    for (auto it = oldObj.begin(); it != oldObj.end(); ++it) {
      if (newKeys.find(it.key())) continue;
      if (skipped(childPath(keyPath, it.key(), fixedPath), fixedPath)) continue;
      out.push_back(makeChange(Operation::remove, it.key(), it.value()));
    }
  }

  // Equivalent to comparing the two arrays as objects keyed "0", "1", ...:
  // common positions first, then positions past the old end (ADD), then
  // positions past the new end (REMOVE), all ascending. Indices never enter
  // the key path.
  void compareArray(const Json& oldArr, const Json& newArr, const std::string& keyPath, Changes& out) {
    std::size_t common = std::min(oldArr.size(), newArr.size());
    for (std::size_t i = 0; i < common; ++i) {
      std::string key = std::to_string(i);
      compare(oldArr[i], newArr[i], &key, keyPath, out);
    }
    for (std::size_t i = common; i < newArr.size(); ++i)
      out.push_back(makeChange(Operation::add, std::to_string(i), newArr[i]));
    for (std::size_t i = common; i < oldArr.size(); ++i)
      out.push_back(makeChange(Operation::remove, std::to_string(i), oldArr[i]));
  }

  const Options& options_;
  std::unordered_set<std::string> skip_;
};

}  // namespace

std::vector<IChange> diff(const Json& oldValue, const Json& newValue) {
  return diff(oldValue, newValue, Options{});
}

void requireComparableNesting(const Json& value, const std::string& what) {
  if (!jsonNestsDeeperThan(value)) return;
  throw AppException(kContentTooDeepCode,
                     "The content nests deeper than " + std::to_string(kJsonNestingLimit) +
                         " levels and cannot be merged; both copies are kept as they are.",
                     Json{{"cause", what + " nests deeper than " + std::to_string(kJsonNestingLimit) + " levels"}});
}

std::vector<IChange> diff(const Json& oldValue, const Json& newValue, const Options& options) {
  requireComparableNesting(oldValue, "the old value");
  requireComparableNesting(newValue, "the new value");
  Changes out;
  Comparer(options).compare(oldValue, newValue, nullptr, std::string(), out);
  return out;
}

// ---------------------------------------------------------------------------
// Applying

namespace {

std::optional<std::int64_t> parseIndex(const std::string& key) {
  std::int64_t v = 0;
  const char* end = key.data() + key.size();
  auto [p, ec] = std::from_chars(key.data(), end, v);
  if (ec != std::errc() || p != end || key.empty()) return std::nullopt;
  return v;
}

// The index of an element change; keys that are not integers address 0.
std::int64_t indexOr0(const std::string& key) { return parseIndex(key).value_or(0); }

bool isIndexKey(const std::optional<std::string>& embeddedKey) {
  return embeddedKey && *embeddedKey == kIndexKey;
}

void modifyKeyValue(Json& target, const std::string& key, Json&& value) {
  if (target.is_object()) {
    target[key] = std::move(value);
  } else if (target.is_array()) {
    std::int64_t i = indexOr0(key);
    if (i >= 0 && static_cast<std::size_t>(i) < target.size()) target[static_cast<std::size_t>(i)] = std::move(value);
  }
}

void addKeyValue(Json& target, const std::string& key, Json&& value, const std::optional<std::string>& embeddedKey) {
  if (target.is_object()) {
    target[key] = std::move(value);
  } else if (target.is_array()) {
    auto i = isIndexKey(embeddedKey) ? parseIndex(key) : std::nullopt;
    if (!i || *i < 0 || static_cast<std::size_t>(*i) > target.size()) {
      target.push_back(std::move(value));
    } else {
      target.insert(target.begin() + static_cast<std::ptrdiff_t>(*i), std::move(value));
    }
  }
}

void removeKey(Json& target, const std::string& key, const std::optional<std::string>& embeddedKey) {
  if (target.is_object()) {
    target.erase(key);
  } else if (target.is_array()) {
    if (isIndexKey(embeddedKey)) {
      auto i = parseIndex(key);
      if (i && *i >= 0 && static_cast<std::size_t>(*i) < target.size()) target.erase(static_cast<std::size_t>(*i));
      return;
    }
    // Without positions an element could only be found by a field, and no
    // field is named.
    std::cout << "Element with the key '" << (embeddedKey ? *embeddedKey : std::string("null"))
              << "' and value '" << key << "' could not be found in the array" << std::endl;
  }
}

Json* childAt(Json& target, const std::string& key) {
  if (target.is_object()) {
    auto it = target.find(key);
    return it == target.end() ? nullptr : &*it;
  }
  if (target.is_array()) {
    // Only a position names an element here; "$root" or another text does not.
    auto i = parseIndex(key);
    if (i && *i >= 0 && static_cast<std::size_t>(*i) < target.size()) return &target[static_cast<std::size_t>(*i)];
  }
  return nullptr;
}

void applyChanges(Json& target, Changes& changes);

void applyArrayChange(Json& array, IChange& change) {
  if (!change.changes) return;
  Changes& subs = *change.changes;
  if (isIndexKey(change.embeddedKey)) {
    // Removing from the highest position first and inserting from the lowest
    // keeps every position valid as the diff computed it. The sort is stable
    // so that changes at one position keep the order compose gave them (a
    // REMOVE and ADD of one element stay a replacement).
    std::stable_sort(subs.begin(), subs.end(), [](const IChange& a, const IChange& b) {
      bool ra = a.type == Operation::remove;
      bool rb = b.type == Operation::remove;
      if (ra != rb) return ra;
      std::int64_t ia = indexOr0(a.key);
      std::int64_t ib = indexOr0(b.key);
      return ra ? ia > ib : ia < ib;
    });
  }
  for (auto& sub : subs) {
    if (sub.isLeaf()) {
      switch (sub.type) {
        case Operation::update:
          modifyKeyValue(array, sub.key, std::move(sub.value));
          break;
        case Operation::add:
          addKeyValue(array, sub.key, std::move(sub.value), change.embeddedKey);
          break;
        case Operation::remove:
          removeKey(array, sub.key, change.embeddedKey);
          break;
      }
      continue;
    }
    std::int64_t i = indexOr0(sub.key);
    if (i < 0 || static_cast<std::size_t>(i) >= array.size()) continue;
    Json& element = array[static_cast<std::size_t>(i)];
    // An element that is itself an array takes its changes by position too;
    // treated as a plain value its insertions would be appended and its
    // removals dropped.
    if (element.is_array()) {
      applyArrayChange(element, sub);
    } else if (sub.changes) {
      applyChanges(element, *sub.changes);
    }
  }
}

void applyChanges(Json& target, Changes& changes) {
  for (auto& c : changes) {
    if (c.isLeaf()) {
      switch (c.type) {
        case Operation::update:
          modifyKeyValue(target, c.key, std::move(c.value));
          break;
        case Operation::add:
          addKeyValue(target, c.key, std::move(c.value), c.embeddedKey);
          break;
        case Operation::remove:
          removeKey(target, c.key, c.embeddedKey);
          break;
      }
      continue;
    }
    Json* child = childAt(target, c.key);
    if (!child) continue;
    if (child->is_array()) {
      applyArrayChange(*child, c);
    } else if (c.changes) {
      applyChanges(*child, *c.changes);
    }
  }
}

}  // namespace

Json& applyChangeset(Json& target, const std::vector<IChange>& changes) {
  Changes copy = changes;
  applyChanges(target, copy);
  return target;
}

Json& applyChangeset(Json& target, std::vector<IChange>&& changes) {
  applyChanges(target, changes);
  return target;
}

// ---------------------------------------------------------------------------
// Composing

namespace {

// Whether an array change alters the number of elements. A REMOVE and an ADD
// at one position are a change of kind of that element, not a change of
// structure.
bool changesLength(const IChange& arrayChange) {
  if (!arrayChange.changes) return false;
  std::unordered_map<std::string_view, int> balance;
  for (const auto& sub : *arrayChange.changes) {
    if (sub.type == Operation::add) ++balance[sub.key];
    if (sub.type == Operation::remove) --balance[sub.key];
  }
  return std::any_of(balance.begin(), balance.end(), [](const auto& kv) { return kv.second != 0; });
}

Changes compose(Changes first, Changes second, bool inArray);

IChange resolveConflict(IChange& f, IChange&& c) {
  if (f.type != Operation::update || c.type != Operation::update || !f.changes || !c.changes) return std::move(c);
  bool arrays = isIndexKey(f.embeddedKey) || isIndexKey(c.embeddedKey);
  // Position-by-position composition of arrays is only sound while both
  // sides keep every element where it was: once either side inserts or
  // deletes, equal positions hold different elements, and mixing them gives
  // hybrid or duplicated nodes. The winner's changes alone rebuild its array
  // from the common base.
  if (arrays && (changesLength(f) || changesLength(c))) return std::move(c);
  IChange merged;
  merged.type = Operation::update;
  merged.key = std::move(c.key);
  merged.embeddedKey = std::move(c.embeddedKey);
  merged.value = std::move(c.value);
  merged.oldValue = std::move(c.oldValue);
  merged.changes = compose(std::move(*f.changes), std::move(*c.changes), isIndexKey(merged.embeddedKey));
  return merged;
}

Changes compose(Changes first, Changes second, bool inArray) {
  struct Slot {
    Changes list;
    bool fromSecond = false;
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string, std::size_t> index;
  auto slotFor = [&](const std::string& key) -> Slot& {
    auto [it, inserted] = index.emplace(key, slots.size());
    if (inserted) slots.emplace_back();
    return slots[it->second];
  };
  for (auto& f : first) slotFor(f.key).list.push_back(std::move(f));
  for (auto& c : second) {
    Slot& slot = slotFor(c.key);
    Changes& list = slot.list;
    if (!list.empty()) {
      const IChange& head = list.front();
      if (head.type == Operation::add && c.type == Operation::add) {
        list.push_back(std::move(c));
        continue;
      }
      // Inside an array, an element whose kind changed is a REMOVE and an
      // ADD at its position; keeping only the ADD would insert the new
      // element beside the old one instead of replacing it.
      if (inArray && slot.fromSecond && c.type == Operation::add && list.size() == 1 &&
          head.type == Operation::remove) {
        list.push_back(std::move(c));
        continue;
      }
      IChange resolved = resolveConflict(list.front(), std::move(c));
      list.clear();
      list.push_back(std::move(resolved));
    } else {
      list.push_back(std::move(c));
    }
    slot.fromSecond = true;
  }
  Changes out;
  for (auto& slot : slots)
    for (auto& c : slot.list) out.push_back(std::move(c));
  return out;
}

}  // namespace

std::vector<IChange> composeChanges(std::vector<IChange> first, std::vector<IChange> second) {
  return compose(std::move(first), std::move(second), false);
}

}  // namespace vellari
