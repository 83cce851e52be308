// Removing an account's files on this device.
#pragma once

#include "runtime/task.h"

#include <string>

namespace vellari {

// Deletes the local base directory of account `uid` with everything in it.
// An account without a local directory is not an error. When the first
// attempt fails, every entry is removed on its own (errors of single entries
// ignored) and the directory is removed once more; an error of that last
// attempt propagates. Fails with AppException "invalid_path_component" when
// uid is not one file-name component.
Task<void> deleteLocalBaseDirByUid(std::string uid);

}  // namespace vellari
