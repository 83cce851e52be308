// The request and answer of the loopback server in plain types, so that the
// request logic builds and is tested without the HTTP library.
#pragma once

#include "components/webview/utils/body_source.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari {

struct LocalHttpRequest {
  std::string method;
  // The request target as sent: path and query.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct LocalHttpResponse {
  int status = 200;
  // Names in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The bytes sent after the header: `bodyLength` bytes of `body` from
  // `bodyOffset`. Null for HEAD and for answers without a body; the
  // content-length header is set either way.
  std::shared_ptr<BodySource> body;
  std::int64_t bodyOffset = 0;
  std::int64_t bodyLength = 0;

  std::optional<std::string> header(std::string_view name) const;
  void setHeader(std::string name, std::string value);
  // The bytes the answer sends (tests).
  std::string bodyText() const;
};

}  // namespace vellari
