// Reading a local file in chunks for the chunked uploads of the object stores
// and the drives.
#pragma once

#include "net/upload_source.h"
#include "runtime/app_loop.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vellari {

inline constexpr std::size_t kDefaultFileChunkSize = 33554432;  // 32 MiB

// Called with the chunk's byte offset (from 0), its part number (from 1) and
// its bytes.
using FileChunkCallback = std::function<Task<void>(std::uint64_t offset, int part, std::string bytes)>;

// Hands the upload's content (the file, or its masked form with its header)
// to `callback` chunk by chunk and completes after the last.
// Every chunk but the last holds exactly `chunkSize` bytes; an empty file
// calls the callback never. The next chunk is read only after the
// callback's task has completed, so one chunk is in memory at a time. When
// the file cannot be opened or read, or the callback fails, the file is
// closed and the error is raised to the caller; no later chunk is read.
Task<void> forEachFileChunk(UploadSource file, FileChunkCallback callback,
                            std::size_t chunkSize = kDefaultFileChunkSize);

}  // namespace vellari
