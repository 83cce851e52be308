// The WebDAV-based services: every origin that builds a WebDAV channel and,
// for the services reached at a fixed address, their preset.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The WebDAV addresses of the two services that have a preset.
inline constexpr const char* kJianGuoYunDavUrl = "https://dav.jianguoyun.com/dav";
inline constexpr const char* kPan123DavUrl = "https://webdav.123pan.cn/webdav";

// One WebDAV-based service. A new one is one row of webDavServices().
struct WebDavService {
  // The origin text its channel entries store (see ChannelKindRow::origins).
  std::string origin;
  // The preset's name ("jianguoyun", "123pan") and the WebDAV base address it
  // stands for; none for a server the user names by its address.
  std::optional<std::string> preset;
  std::optional<std::string> presetAddress;
};

// In the order their origins are registered.
const std::vector<WebDavService>& webDavServices();

// The service stored under `origin` (exact comparison), if any.
const WebDavService* webDavServiceForOrigin(const std::string& origin);

// The address of the preset called `name`, compared without regard to ASCII
// case ("JianGuoYun" is "jianguoyun"); nothing for any other name. Stored
// configurations may still name their preset this way.
std::optional<std::string> webDavPresetAddress(const std::string& name);

}  // namespace vellari
