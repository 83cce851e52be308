// Page search for the web application's search box and its secure-documents
// view: a search over the account's pages in memory, and the listing of the
// items held inside the account's secure-document pages.
#pragma once

#include "models/page_model.h"
#include "runtime/task.h"
#include "utils/json_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// Answers one call of the handler execSearchActions ("searchPages",
// "searchSecDocsItems"). Failures are answered with their text, not logged.
Task<Json> execSearchActions(Json args);

// The reply map of a page search over the current account's folders and
// pages; `call` is the action's argument map.
Task<Json> searchPages(Json call);

// The reply map of the listing of secure-document items; also the page
// group's "searchSecDocsItems".
Task<Json> searchSecDocsItems(Json call);

// The search itself, over folder rows (queryFoldersDB's maps) and light page
// maps (queryLitePagesDB's maps, newest first): the paged reply's data.
Json searchPagesIn(const Json& call, const std::vector<Json>& folderRows,
                   const std::vector<Json>& litePages);

// The items held in secure-document pages, in page order and then item
// order, each with "pageTitle" and "pageId" added. Fails when a content's
// "data" is not a list or an item is not a map.
Json collectSecDocsItems(const std::vector<PageModel>& pages);

// The paged reply: items (the slice for this page), page, pageSize, total,
// limitedTotal (min(total, limit) with a limit) and hasMore.
Json paginateSearchItems(const Json& items, std::int64_t page, std::int64_t pageSize,
                         std::optional<std::int64_t> limit);

// Readers of the search's loose arguments.
// Null stays null; otherwise the value's trimmed text form; empty gives null.
std::optional<std::string> normalizeSearchString(const Json& value, bool lowerCase);
// Not a list: empty. Else the non-null elements' trimmed texts, empty ones
// dropped, duplicates dropped (first position kept).
std::vector<std::string> normalizeSearchStringList(const Json& value, bool lowerCase);
// An integer as it is, else the integer read from the text form; fallbacks:
// below 1 or unreadable gives 20 (positive), below 0 gives 0 and unreadable 0
// (page), below 1 or unreadable gives none (limit).
std::int64_t parseSearchPositiveInt(const Json& value);
std::int64_t parseSearchPage(const Json& value);
std::optional<std::int64_t> parseSearchLimit(const Json& value);
// The sort value of a time field: a number's integer part; a text as a number
// or as a date-time in milliseconds since the epoch (local time without a
// zone); anything else 0.
std::int64_t searchTimestamp(const Json& value);

}  // namespace vellari
