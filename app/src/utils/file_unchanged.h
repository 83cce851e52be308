// Telling a write that would change nothing from one that must happen.
#pragma once

#include <string>

namespace vellari {

// Whether writeFileAtomically(path, text) would leave the file as it is: a
// regular file (no link), readable and writable by its owner only, holding
// exactly `text`. A file that cannot be read does not.
bool holdsAsWritten(const std::string& path, const std::string& text);

}  // namespace vellari
