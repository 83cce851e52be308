/*
 * Splits a multipart/form-data body, held whole in memory, into its parts by searching for the
 * boundary. The boundary comes from the Content-Type header, and a part's name and file name from
 * its own header block through one helper. A body that breaks off ends the scan, and the parts
 * read up to there are still returned.
 */
#include "support/multipart_form.h"

namespace vellari::test {

namespace {

std::string dispositionParam(const std::string& header, const std::string& param) {
  auto at = header.find(param + "=\"");
  if (at == std::string::npos) return {};
  // Steps over the name, the equals sign and the opening quote: 4 + 2 = 6 characters for "name".
  at += param.size() + 2;
  auto end = header.find('"', at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::vector<FormPart> parseMultipart(const LoopbackRequest& request) {
  std::vector<FormPart> parts;
  auto type = request.header("Content-Type").value_or("");
  auto b = type.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = type.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after the delimiter mark the end of the whole body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string::npos) break;
    std::string headers = body.substr(pos, headersEnd - pos);
    auto next = body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string::npos) break;
    FormPart part;
    part.name = dispositionParam(headers, "name");
    if (headers.find("filename=\"") != std::string::npos) part.filename = dispositionParam(headers, "filename");
    part.body = body.substr(headersEnd + 4, next - headersEnd - 4);
    parts.push_back(std::move(part));
    // Skips only the CRLF, so that pos is on the delimiter again, as the top of the loop expects.
    pos = next + 2;
  }
  return parts;
}

const FormPart* findFormPart(const std::vector<FormPart>& parts, const std::string& name) {
  for (const auto& part : parts)
    if (part.name == name) return &part;
  return nullptr;
}

}  // namespace vellari::test
