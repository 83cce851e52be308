// Reading a multipart/form-data request body in the fake servers.
#pragma once

#include "support/loopback_http_server.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

struct FormPart {
  std::string name;
  // Set for file parts (those whose disposition names a file).
  std::optional<std::string> filename;
  std::string body;
};

// The parts of the request's multipart body in order; none when the request
// is not multipart/form-data or its body does not parse.
std::vector<FormPart> parseMultipart(const LoopbackRequest& request);

// The first part named `name`, or nullptr.
const FormPart* findFormPart(const std::vector<FormPart>& parts, const std::string& name);

}  // namespace vellari::test
