/*
 * Reads an upload piece by piece and awaits the callback for each. With a chunk size of 4, ten
 * bytes arrive as parts 1 to 3 at offsets 0, 4 and 8.
 */
#include "plugins/common/file_chunks.h"

#include <filesystem>
#include <stdexcept>

namespace vellari {

Task<void> forEachFileChunk(UploadSource file, FileChunkCallback callback, std::size_t chunkSize) {
  if (chunkSize == 0) throw std::invalid_argument("chunk size must not be 0");
  UploadReader reader(std::move(file));
  std::uint64_t offset = 0;
  int part = 1;
  for (;;) {
    std::string chunk(chunkSize, '\0');
    std::size_t got = reader.read(offset, reinterpret_cast<std::uint8_t*>(chunk.data()), chunkSize);
    chunk.resize(got);
    // Reached for an empty file, or when the size is an exact multiple of chunkSize and the last
    // full chunk gave no sign of the end.
    if (chunk.empty()) break;
    co_await callback(offset, part, std::move(chunk));
    offset += got;
    ++part;
    if (got < chunkSize) break;
  }
}

}  // namespace vellari
