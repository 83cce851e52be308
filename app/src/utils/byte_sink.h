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
  // How much the sender may gather before it hands a piece over (the HTTP
  // client does: curl's own pieces are of 16 KiB at most). A sink that
  // writes each piece out takes fewer, larger ones (the default); one that
  // copies every piece somewhere anyway takes them as they come (0).
  virtual std::size_t gatherUpTo() const { return std::size_t{1} << 20; }
};

}  // namespace vellari
