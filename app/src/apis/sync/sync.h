// The sync token of the app's own web service: a run takes it before it
// touches the storage target and gives it back afterwards, so that two runs
// of one account (on this device or another) do not interleave.
#pragma once

#include "runtime/app_loop.h"

#include <string>

namespace vellari {

// POST "/api/sync/token" with {"channel": channel}. A refusal whose reply is
// an envelope with a code raises AppException(code as text, the envelope's
// message); any other failure of the request raises AppException "system"
// with the request's message.
Task<void> getSyncTokenService(std::string channel);

// DELETE "/api/sync/token". Failures pass unchanged.
Task<void> releaseSyncLockService();

}  // namespace vellari
