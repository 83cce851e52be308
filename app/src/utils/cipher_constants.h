// The fixed values of the byte ciphers. They are part of the stored file
// format: every installation that reads the same files must use the same
// numbers, so they are defined here once and pinned by golden test vectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellari::cipher {

// Inputs up to this size get the full cipher; larger ones are only masked.
inline constexpr std::size_t kFullCipherLimit = 524288;  // 512 KiB
// How many bytes at each end of a large input are masked.
inline constexpr std::size_t kMaskSpan = 1024;
// Mixed into the masked bytes at the start and at the end of a large input.
// Both have the high bit set, so that no byte of a secret made of ASCII
// characters cancels them.
inline constexpr std::uint8_t kHeadMask = 0xA5;
inline constexpr std::uint8_t kTailMask = 0xC3;
static_assert(kHeadMask != kTailMask, "head and tail masks must differ");

// AES block size, and the length of a full cipher of a plaintext of exactly
// kFullCipherLimit bytes (one whole block of padding added).
inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kLargestFullCipher = kFullCipherLimit + kBlockSize;

}  // namespace vellari::cipher
