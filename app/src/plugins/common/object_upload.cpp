/*
 * Answers size and content from the same UploadSource, reading from offset 0 for as many bytes as
 * the reader reports.
 */
#include "plugins/common/object_upload.h"

#include <filesystem>
#include <system_error>

namespace vellari {

std::uint64_t localFileSize(const UploadSource& file) { return file.size(); }

std::string readLocalFile(const UploadSource& file) {
  UploadReader reader(file);
  return reader.readExactly(0, static_cast<std::size_t>(reader.size()));
}

}  // namespace vellari
