#include "plugins/common/file_chunks.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vellari {

namespace {

[[noreturn]] void fileError(const char* what, const std::string& file) {
  throw std::filesystem::filesystem_error(what, file, std::error_code(errno ? errno : EIO, std::generic_category()));
}

}  // namespace

Task<void> forEachFileChunk(std::string file, FileChunkCallback callback, std::size_t chunkSize) {
  if (chunkSize == 0) throw std::invalid_argument("chunk size must not be 0");
  std::ifstream in(file, std::ios::binary);
  if (!in) fileError("cannot open the file", file);
  std::uint64_t offset = 0;
  int part = 1;
  for (;;) {
    std::string chunk(chunkSize, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunkSize));
    if (in.bad()) fileError("cannot read the file", file);
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    if (chunk.empty()) break;
    const std::size_t size = chunk.size();
    co_await callback(offset, part, std::move(chunk));
    offset += size;
    ++part;
    if (size < chunkSize) break;
  }
}

}  // namespace vellari
