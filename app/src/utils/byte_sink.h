// A receiver of a stream of bytes that may have to start over: a download's
// body handed over while it arrives, so that nothing holds the whole of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vellari {

class ByteSink {
 public:
  ByteSink() = default;
  virtual ~ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // A body begins, or begins again (a request sent once more): everything
  // written before is dropped. `length` is the announced length when the
  // sender gave one (a hint only). A throw stops the transfer.
  virtual void restart(std::optional<std::uint64_t> length) = 0;
  // The next `size` bytes of the body. False (or a throw) stops the
  // transfer, which then fails; a sink that refuses keeps its own reason.
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

}  // namespace vellari
