// Naming a file's type from its leading bytes and its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vellari {

// The type of a file from its first bytes (`head`, usually 12 or 32 of them)
// and its name: a signature that names one format (PNG, JPEG, PDF, MP4, ...)
// decides first; then the name's extension as the system's media-type table
// (/etc/mime.types) knows it; then a container signature (ZIP, OLE, Matroska)
// that many formats share, so that "report.docx" keeps its own type. Gives
// nullopt when neither the bytes nor the name say anything. An empty name is
// allowed (bytes only).
std::optional<std::string> lookupMimeType(const std::string& name, const std::uint8_t* head,
                                          std::size_t size);

// The type by the name's extension alone, from the same table.
std::optional<std::string> mimeTypeForExtension(const std::string& name);

}  // namespace vellari
