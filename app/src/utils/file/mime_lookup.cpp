#include "utils/file/mime_lookup.h"

#include "utils/text.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace vellari {

namespace {

// libmagic was measured here at about 250 us per 12-byte buffer and it does
// not recognise PNG, ZIP, MP3 or Ogg from 12 bytes; a table of signatures is
// both faster and exact for the formats pages attach.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  const char* type;
  // A container format shared by many file types: the name decides first.
  bool container = false;
};

using namespace std::string_view_literals;

const Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xff\xd8\xff"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "II*\0"sv, "image/tiff"},
    {0, "MM\0*"sv, "image/tiff"},
    {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "ID3"sv, "audio/mpeg"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/flac"},
    {0, "MThd"sv, "audio/midi"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\x1f\x8b"sv, "application/gzip"},
    {0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    {0, "PK\x03\x04"sv, "application/zip", true},
    {0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage", true},
    {0, "\x1a\x45\xdf\xa3"sv, "video/webm", true},
};

bool hasAt(const std::uint8_t* head, std::size_t size, std::size_t offset, std::string_view sig) {
  if (size < offset + sig.size()) return false;
  return std::memcmp(head + offset, sig.data(), sig.size()) == 0;
}

struct Sniffed {
  const char* type = nullptr;
  bool container = false;
};

Sniffed sniff(const std::uint8_t* head, std::size_t size) {
  if (!head || size == 0) return {};
  for (const auto& s : kSignatures) {
    if (hasAt(head, size, s.offset, s.bytes)) return {s.type, s.container};
  }
  if (hasAt(head, size, 0, "RIFF"sv) && size >= 12) {
    if (hasAt(head, size, 8, "WEBP"sv)) return {"image/webp"};
    if (hasAt(head, size, 8, "WAVE"sv)) return {"audio/wav"};
    if (hasAt(head, size, 8, "AVI "sv)) return {"video/x-msvideo"};
  }
  if (hasAt(head, size, 4, "ftyp"sv) && size >= 12) {
    std::string_view brand(reinterpret_cast<const char*>(head) + 8, 4);
    if (brand == "avif"sv || brand == "avis"sv) return {"image/avif"};
    if (brand == "heic"sv || brand == "heix"sv || brand == "mif1"sv || brand == "msf1"sv) {
      return {"image/heic"};
    }
    if (brand == "qt  "sv) return {"video/quicktime"};
    if (brand == "M4A "sv) return {"audio/mp4"};
    return {"video/mp4"};
  }
  // An MPEG audio frame without an ID3 tag: the 11-bit sync word, then a
  // layer that is not the reserved value.
  if (size >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0 && (head[1] & 0x06) != 0) {
    return {"audio/mpeg"};
  }
  // BMP carries only "BM" as its mark; the four reserved bytes after the size
  // are zero in every real file, which keeps text starting with "BM" out.
  if (hasAt(head, size, 0, "BM"sv) && size >= 10 && head[6] == 0 && head[7] == 0 && head[8] == 0 &&
      head[9] == 0) {
    return {"image/bmp"};
  }
  if (size >= 6 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0 &&
      (head[4] != 0 || head[5] != 0)) {
    return {"image/x-icon"};
  }
  return {};
}

std::string lowerExtension(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot + 1 >= base.size()) return {};
  return toLowerAscii(std::string_view(base).substr(dot + 1));
}

// The extensions the system's table may lack, or names differently from
// what browsers expect for the files pages attach.
const std::pair<const char*, const char*> kBuiltinExtensions[] = {
    {"js", "application/javascript"}, {"mjs", "application/javascript"},
    {"css", "text/css"},              {"html", "text/html"},
    {"htm", "text/html"},             {"json", "application/json"},
    {"svg", "image/svg+xml"},         {"png", "image/png"},
    {"jpg", "image/jpeg"},            {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},             {"ico", "image/x-icon"},
    {"webp", "image/webp"},           {"avif", "image/avif"},
    {"heic", "image/heic"},           {"bmp", "image/bmp"},
    {"tif", "image/tiff"},            {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},            {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},             {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},           {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},             {"mov", "video/quicktime"},
    {"webm", "video/webm"},           {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},       {"pdf", "application/pdf"},
    {"txt", "text/plain"},            {"md", "text/markdown"},
    {"csv", "text/csv"},              {"zip", "application/zip"},
    {"doc", "application/msword"},    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"woff", "font/woff"},            {"woff2", "font/woff2"},
};

const std::unordered_map<std::string, std::string>& extensionTable() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) t.emplace(ext, type);
    }
    // Ours win over the system table where both name an extension.
    for (const auto& [ext, type] : kBuiltinExtensions) t[ext] = type;
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::string> mimeTypeForExtension(const std::string& name) {
  std::string ext = lowerExtension(name);
  if (ext.empty()) return std::nullopt;
  const auto& table = extensionTable();
  auto it = table.find(ext);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> lookupMimeType(const std::string& name, const std::uint8_t* head,
                                          std::size_t size) {
  Sniffed s = sniff(head, size);
  if (s.type && !s.container) return std::string(s.type);
  if (auto byName = mimeTypeForExtension(name)) return byName;
  if (s.type) return std::string(s.type);
  return std::nullopt;
}

}  // namespace vellari
