#include "services/sync/target/widget.h"

#include "utils/exception.h"

#include <map>
#include <string>

namespace vellari {

namespace {
[[noreturn]] void notBuilt() { throw AppException("sync_unexpected_err", "not implemented yet"); }
}  // namespace

WidgetSync::WidgetSync(EntitySyncContext context, bool remoteManifestNewer)
    : context_(context), remoteManifestNewer_(remoteManifestNewer) {}

Task<void> WidgetSync::sync() {
  notBuilt();
  co_return;
}
Task<ResolvedOperation> WidgetSync::prepareSyncOperation() {
  notBuilt();
  co_return ResolvedOperation{};
}
Task<void> WidgetSync::applyServerOperationToLocal(ResolvedOperation) {
  notBuilt();
  co_return;
}
Task<void> WidgetSync::applyLocalOperationToServer() {
  notBuilt();
  co_return;
}
Json WidgetSync::_mergeMapFromServer(const Json& local, const Json& server) {
  Json result = local.is_object() ? local : Json::object();
  if (!server.is_object()) return result;
  for (const auto& [key, value] : server.items()) {
    auto mine = result.find(key);
    if (mine != result.end() && mine->is_object() && value.is_object()) {
      Json merged = _mergeMapFromServer(*mine, value);
      *mine = std::move(merged);
    } else {
      result[key] = value;
    }
  }
  return result;
}

std::vector<Json> WidgetSync::_mergeWidgetsById(const std::vector<Json>& serverList) {
  std::vector<Json> merged;
  std::map<std::string, std::size_t> index;
  for (const Json& widget : serverList) {
    if (!widget.is_object()) continue;
    auto id = widget.find("id");
    if (id == widget.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string& key = id->get_ref<const std::string&>();
    auto found = index.find(key);
    if (found == index.end()) {
      index.emplace(key, merged.size());
      merged.push_back(widget);
    } else {
      Json both = _mergeMapFromServer(merged[found->second], widget);
      merged[found->second] = std::move(both);
    }
  }
  return merged;
}

}  // namespace vellari
