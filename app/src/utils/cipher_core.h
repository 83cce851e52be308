// The building blocks of the account-secret ciphers, exposed for the tests and
// the benchmarks; the rest of the app uses the routines of utils/utils.h.
#pragma once

#include "utils/cipher_constants.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vellari::cipher {

using Block = std::array<std::uint8_t, kBlockSize>;

// The counter block every stored value and file starts from.
inline constexpr Block kZeroCounter{};

// The counter block for block number `index` of a stream that starts at
// kZeroCounter (the counter is one 128-bit big-endian integer).
Block counterAt(std::uint64_t index);

// XORs `data[0, size)` in place with the AES-CTR key stream under `key`
// (16, 24 or 32 bytes: AES-128/192/256), starting from the counter block
// `counter`, which is incremented as a 128-bit big-endian integer per block.
// Throws std::invalid_argument for any other key length and
// std::runtime_error when the cipher library fails. The key never appears in
// an error text.
void aesCtrInPlace(std::uint8_t* data, std::size_t size, std::string_view key,
                   const Block& counter);

// PKCS#7 padding (1 to 16 bytes, always added) followed by AES-CTR from the
// zero counter: the full cipher of the stored formats.
std::vector<std::uint8_t> fullEncrypt(const std::uint8_t* data, std::size_t size,
                                      std::string_view key);
// The inverse of fullEncrypt. Throws std::runtime_error when the input is not
// a non-empty multiple of 16 bytes or its padding is not valid PKCS#7.
std::vector<std::uint8_t> fullDecrypt(const std::uint8_t* data, std::size_t size,
                                      std::string_view key);

// XORs the first and the last kMaskSpan bytes of `data` (which must be longer
// than kFullCipherLimit) with key[i % key.size()] ^ mask, i counted from the
// start of `data`. Its own inverse. Throws std::invalid_argument when `key` is
// empty.
void maskHeadAndTail(std::uint8_t* data, std::size_t size, std::string_view key);

}  // namespace vellari::cipher
