// A page's attached file brought from a storage target straight into its
// local file: the body streams into a temporary file beside the destination
// and is decoded (unmasked) on the way, so no copy of the whole file is held
// in memory; the destination is replaced only once the whole file is decoded.
#pragma once

#include "runtime/task.h"
#include "services/sync/core/server/channels/base.h"
#include "services/sync/core/server/crypto.h"

#include <cstdint>
#include <exception>
#include <string>

namespace vellari {

// What became of one download. At most one failure is set; after any of
// them, and when the file was not found, the destination is untouched.
struct AssetFileDownload {
  // The target holds a file at the path.
  bool found = false;
  // The channel's own failure (an AppException it mapped).
  std::exception_ptr channelFailure;
  // The file is no readable asset envelope (SyncFormatError,
  // SyncCipherError) or the secret could not be had.
  std::exception_ptr decodeFailure;
  // Writing the local file failed (std::filesystem::filesystem_error).
  std::exception_ptr localFailure;
  // The stored file's bytes received in the last attempt.
  std::uint64_t received = 0;
};

// Reads the file at `path` through `channel` into `destination`, decoded by
// `crypto`'s asset decoding. Never raises: every failure is reported.
Task<AssetFileDownload> downloadAssetFile(BaseChannel& channel, std::string path, SyncServerCryptoService& crypto,
                                          std::string destination);

}  // namespace vellari
