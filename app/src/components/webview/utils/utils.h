// Helpers of the web view shared by the loopback server and the command
// groups: splitting the web application's addresses, naming file types, and
// loading the packaged web application's files.
#pragma once

#include "utils/json_types.h"
#include "runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The path and the decoded query of an address of the web application.
struct CustomSchemeUrlParts {
  std::string path;
  std::map<std::string, std::string> queryParameters;
};

// Splits `url` (absolute, or relative such as "/_vellari_pagelocalfile?pageId=a&assetId=b")
// into its path, still percent-encoded and "/" when empty, and its query
// parameters, percent-decoded; of a key given twice the first value counts.
// Throws std::invalid_argument when `url` is not an address.
CustomSchemeUrlParts parseCustomSchemeUrl(const std::string& url);

// The type of a packaged file by the ending of its lower-cased name (".js",
// ".css", ".html", ".json", ".svg", ".png", ".jpg", ".jpeg", ".gif", ".ico");
// "application/octet-stream" for anything else.
std::string detectMimeType(const std::string& name);

// A packaged file: its bytes, shared by every answer that sends it, and its type.
struct CustomSchemeAsset {
  std::shared_ptr<const Bytes> bytes;
  std::string mimeType;
};

// The directory that holds the packaged web application (index.html and
// _vellari_static/). The host sets it before the server starts; it defaults
// to the installed copy. Changing it forgets the files loaded so far.
void setWebAppDistDirectory(std::string dir);
std::string webAppDistDirectory();

// Loads the packaged file `packagedPath` ("assets/dist/..." as the server
// names it), once per process: concurrent callers share one read and a found
// file stays in memory. Gives nullopt when the file does not exist or cannot
// be read; such a miss is not remembered, so a later call tries again.
Task<std::optional<CustomSchemeAsset>> getCustomSchemaAssetsResponse(std::string packagedPath);

}  // namespace vellari
