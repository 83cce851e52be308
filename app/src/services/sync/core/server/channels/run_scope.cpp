/*
 * Numbers sync runs: construction takes the next number, destruction resets the current one to 0
 * but keeps the counter.
 */
#include "services/sync/core/server/channels/run_scope.h"

namespace vellari {

namespace {

std::uint64_t lastRun = 0;
std::uint64_t currentRun = 0;

}  // namespace

ChannelRunScope::ChannelRunScope() { currentRun = ++lastRun; }

ChannelRunScope::~ChannelRunScope() { currentRun = 0; }

std::uint64_t ChannelRunScope::current() { return currentRun; }

}  // namespace vellari
