/*
 * Looks up WebDAV services in one static table, by exact origin or by preset name; the pointers
 * and rows it hands out live as long as the process.
 */
#include "plugins/webdav/webdav_presets.h"

#include "utils/text.h"

namespace vellari {

const std::vector<WebDavService>& webDavServices() {
  static const std::vector<WebDavService> table = {
      {"webdav", std::nullopt, std::nullopt},
      {"115_pan", std::nullopt, std::nullopt},
      {"guangya_pan", std::nullopt, std::nullopt},
      {"jianguoyun", "jianguoyun", kJianGuoYunDavUrl},
      {"123_pan", "123pan", kPan123DavUrl},
      {"nas_webdav", std::nullopt, std::nullopt},
      {"synology_nas", std::nullopt, std::nullopt},
      {"qnap_nas", std::nullopt, std::nullopt},
  };
  return table;
}

const WebDavService* webDavServiceForOrigin(const std::string& origin) {
  for (const auto& service : webDavServices())
    if (service.origin == origin) return &service;
  return nullptr;
}

// Only the argument is lowered, so preset names in the table must be lower case: "123Pan" finds
// "123pan", while the origin "123_pan" finds nothing.
std::optional<std::string> webDavPresetAddress(const std::string& name) {
  const std::string lowered = toLowerAscii(name);
  for (const auto& service : webDavServices())
    if (service.preset && *service.preset == lowered) return service.presetAddress;
  return std::nullopt;
}

}  // namespace vellari
