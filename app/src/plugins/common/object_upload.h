// What the object stores' file uploads share: where one request ends and a
// chunked upload begins, and the reading of a small file whole.
#pragma once

#include "net/upload_source.h"
#include "plugins/common/file_chunks.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellari {

struct ObjectUploadLimits {
  // Files up to this size (inclusive) go up in one request, read whole.
  std::uint64_t singleRequestMax = 104857600;  // 100 MiB
  // The size of every part of a chunked upload but the last.
  std::size_t partSize = kDefaultFileChunkSize;
};

// The size of an upload's content (a local file, or a masked one with its
// header); throws std::filesystem::filesystem_error when it cannot be read.
std::uint64_t localFileSize(const UploadSource& file);
// The whole content of an upload, masked where its source masks; throws
// std::filesystem::filesystem_error when it cannot be opened or read.
std::string readLocalFile(const UploadSource& file);

}  // namespace vellari
