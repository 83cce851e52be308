// The fixed values of the sync envelopes. Every installation that shares a
// storage target must use these exact values: changing one makes every file
// written before unreadable.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellari::sync_crypto {

inline constexpr std::string_view kMagic = "VSYN";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kAlgorithmGcm = 1;
inline constexpr std::uint8_t kAlgorithmMask = 2;
inline constexpr std::uint8_t kNonceLength = 12;
inline constexpr std::uint32_t kAssetChunkSize = 1048576;
inline constexpr std::size_t kDataHeaderLength = 19;
inline constexpr std::size_t kAssetHeaderLength = 23;
inline constexpr std::size_t kTagLength = 16;

// 15 ASCII characters.
inline constexpr std::string_view kDataKeyLabel = "vellari-sync-v1";
// 21 ASCII characters.
inline constexpr std::string_view kMaskLabel = "vellari-asset-mask-v1";
// Replaces a derived seed of 0, from which xorshift32 would never leave.
inline constexpr std::uint32_t kFallbackSeed = 0x9E3779B9u;

static_assert(kDataKeyLabel.size() == 15);
static_assert(kMaskLabel.size() == 21);

}  // namespace vellari::sync_crypto
