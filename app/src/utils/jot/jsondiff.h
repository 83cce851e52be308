// Changes between two JSON values: `diff` describes how one value turns into
// another as a tree of changes, `composeChanges` joins two change lists with a
// fixed preference and `applyChangeset` carries a list out on a value.
#pragma once

#include "utils/exception.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The kind of a change.
enum class Operation { remove = 0, add = 1, update = 2 };

// "REMOVE", "ADD" or "UPDATE".
const char* operationText(Operation operation);

// The key of a change to the value itself rather than to one of its keys.
inline constexpr const char* kRootKey = "$root";
// The embedded key of an array change whose element changes address positions.
inline constexpr const char* kIndexKey = "$index";

// One change at one key.
//
// An UPDATE is either a leaf (value not null: replace the value at key) or a
// branch (changes set, value null: descend into the value at key). An ADD
// carries the new value, a REMOVE the removed one; either may be null.
struct IChange {
  Operation type = Operation::update;
  // The object key, the element's index as decimal text inside an array, or
  // "$root" for the compared value itself.
  std::string key;
  // Set only on an UPDATE of an array: "$index".
  std::optional<std::string> embeddedKey;
  Json value;
  // The previous value of a leaf UPDATE.
  Json oldValue;
  std::optional<std::vector<IChange>> changes;

  // {"type", "key"} then "embeddedKey", "value", "oldValue" and "changes",
  // each only when it is not null.
  Json toJson() const;

  bool isLeaf() const {
    return type != Operation::update || !value.is_null();
  }
};

// The compare options: dotted key paths left out of the comparison, and
// whether a change of value kind is a REMOVE plus an ADD (else an UPDATE).
struct Options {
  std::vector<std::string> keysToSkip;
  bool treatTypeChangeAsReplace = true;
};

// The kind of a value: "String", "Number" (integer or floating point),
// "Boolean", "Array", "Object"; null (and anything else) has none.
std::optional<std::string> getTypeOfObj(const Json& value);

// The elements of `first` that occur in `second`, in first's order.
std::vector<Json> arrayIntersection(const std::vector<Json>& first, const std::vector<Json>& second);
// The elements of `first` that do not occur in `second`, in first's order.
std::vector<Json> arrayDifference(const std::vector<Json>& first, const std::vector<Json>& second);

// The code of the AppException raised for content nested too deep to compare.
inline constexpr const char* kContentTooDeepCode = "sync_content_too_deep";

// Raises AppException kContentTooDeepCode (its data names `what` under
// "cause") when `value` nests arrays and objects deeper than the JSON nesting
// limit. The comparison and the merge recurse into the content; call this on
// every side of a merge before changing anything, so that a refused merge
// leaves both copies as they are.
void requireComparableNesting(const Json& value, const std::string& what);

// The changes that turn `oldValue` into `newValue`. When both are objects the
// list holds the changes of their own keys directly; otherwise the changes
// are keyed "$root". Arrays compare position by position. Either value
// nested deeper than the JSON nesting limit is refused first, as
// requireComparableNesting does.
std::vector<IChange> diff(const Json& oldValue, const Json& newValue);
// As above with explicit compare options.
std::vector<IChange> diff(const Json& oldValue, const Json& newValue, const Options& options);

// Carries `changes` out on `target` in place and returns it. Changes whose
// target does not exist or has the wrong kind are skipped.
Json& applyChangeset(Json& target, const std::vector<IChange>& changes);
// As above, moving the changes' values into the target instead of copying.
Json& applyChangeset(Json& target, std::vector<IChange>&& changes);

// Joins two change lists made against the same base into one, in which
// `second` wins every conflict. When both lists change the same array and
// either change adds or removes elements, the array is taken whole from
// `second` rather than merged position by position.
std::vector<IChange> composeChanges(std::vector<IChange> first, std::vector<IChange> second);

}  // namespace vellari
