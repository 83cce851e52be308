// The open file behind a body that is sent exactly as the file holds it, so
// that the listener can hand its bytes to the socket without reading them.
#pragma once

#include "components/webview/utils/body_source.h"

namespace vellari {

// The descriptor of a fileBody (still owned by it), or -1 for every other
// body, masked files included.
int plainFileDescriptor(const BodySource& body);

}  // namespace vellari
