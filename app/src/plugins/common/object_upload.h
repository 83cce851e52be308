// What the object stores' file uploads share: where one request ends and a
// chunked upload begins, and the reading of a small file whole.
#pragma once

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

// The size of a local file; throws std::filesystem::filesystem_error when it
// cannot be read.
std::uint64_t localFileSize(const std::string& file);
// The whole content of a local file; throws std::filesystem::filesystem_error
// when it cannot be opened or read.
std::string readLocalFile(const std::string& file);

}  // namespace vellari
