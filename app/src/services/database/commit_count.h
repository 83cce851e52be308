// A count that moves whenever the database may hold something new: every
// write transaction that a connection of this process commits, and every
// connection opened, adds one. A reader that keeps what it read together
// with the count it saw before asking knows its copy is current for as long
// as the count has not moved.
#pragma once

#include <cstdint>

namespace vellari {

std::uint64_t databaseCommitCount();

}  // namespace vellari
