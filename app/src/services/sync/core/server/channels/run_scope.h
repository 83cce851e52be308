// The span of one sync run, for what the channels of that run may share
// (a drive's refreshed access token): the run builds a new channel, and with
// it a new client, for every operation, so anything a client learns dies
// with the operation unless it is kept for the run.
#pragma once

#include <cstdint>

namespace vellari {

// Marks the run under way while it lives. Runs do not nest (the sync state
// serialises them); app loop only.
class ChannelRunScope {
 public:
  ChannelRunScope();
  ~ChannelRunScope();
  ChannelRunScope(const ChannelRunScope&) = delete;
  ChannelRunScope& operator=(const ChannelRunScope&) = delete;

  // A number of the run under way, different for every run of the process;
  // 0 outside any run.
  static std::uint64_t current();
};

}  // namespace vellari
