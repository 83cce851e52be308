#include "models/folder_model.h"

#include "models/page_model.h"
#include "utils/exception.h"
#include "utils/time.h"
#include "utils/utils.h"

namespace vellari {

namespace {
constexpr const char* kFolderModel = "FolderModel";
}

FolderModel FolderModel::fromMap(const Json& map) {
  mapper::requireObject(map, kFolderModel);
  FolderModel f;
  f.id = mapper::requireString(map, kFolderModel, "id");
  f.uid = mapper::requireString(map, kFolderModel, "uid");
  f.title = mapper::requireString(map, kFolderModel, "title");
  f.pined = mapper::requireBool(map, kFolderModel, "pined");
  auto children = map.find("children");
  if (children != map.end() && !children->is_null()) {
    if (!children->is_array()) {
      throw MapperException(
          "Failed to decode (FolderModel).children: Expected a value of type List<dynamic>.");
    }
    std::vector<FolderModel> list;
    for (const auto& c : *children) list.push_back(fromMap(c));
    f.children = std::move(list);
  }
  f.pid = mapper::optionalString(map, kFolderModel, "pid");
  f.external = mapper::optionalObjectField(map, kFolderModel, "external");
  f.ctime = mapper::requireString(map, kFolderModel, "ctime");
  f.utime = mapper::requireString(map, kFolderModel, "utime");
  return f;
}

FolderModel FolderModel::fromJson(const std::string& text) {
  return fromMap(mapper::parseText(text, kFolderModel));
}

Json FolderModel::toMap() const {
  Json j = Json::object();
  j["id"] = id;
  j["uid"] = uid;
  j["title"] = title;
  j["pined"] = pined;
  if (children) {
    Json list = Json::array();
    for (const auto& c : *children) list.push_back(c.toMap());
    j["children"] = std::move(list);
  } else {
    j["children"] = nullptr;
  }
  j["pid"] = pid ? Json(*pid) : Json();
  j["external"] = external ? *external : Json();
  j["ctime"] = ctime;
  j["utime"] = utime;
  return j;
}

std::string FolderModel::toJson() const { return toMap().dump(); }

std::string FolderModel::toString() const { return "FolderModel" + mapToDisplayString(toMap()); }

std::size_t FolderModel::hashCode() const { return std::hash<std::string>()(toJson()); }

FolderModel FolderModel::createNewFolder(std::optional<std::string> pid, std::optional<bool> pined,
                                         std::optional<std::string> title, std::string uid) {
  FolderModel f;
  f.id = genUUID();
  f.uid = std::move(uid);
  f.pid = std::move(pid);
  f.pined = pined.value_or(false);
  f.title = title.value_or("");
  f.ctime = getUTCTimeStr();
  f.utime = f.ctime;
  return f;
}

FolderModel FolderModel::mergerFromServer(const FolderModel& server) const {
  const bool serverNewer = compareTime(server.utime, utime) > 0;
  if (!serverNewer) return *this;
  FolderModel merged = *this;
  merged.pid = server.pid;
  merged.title = server.title;
  merged.pined = server.pined;
  merged.ctime = server.ctime;
  merged.utime = server.utime;
  Json ext = external ? *external : Json::object();
  bool keptLocal = false;
  for (const auto& [key, value] : ext.items()) {
    if (!server.external || !server.external->contains(key)) keptLocal = true;
  }
  if (server.external) {
    for (const auto& [key, value] : server.external->items()) ext[key] = value;
  }
  merged.external = std::move(ext);
  // Local members the server's copy lacks make this a merge of two sides: it
  // needs a time of its own, or the server would never receive it.
  if (keptLocal) merged.utime = utimeAfter(utime, server.utime);
  return merged;
}

}  // namespace vellari
