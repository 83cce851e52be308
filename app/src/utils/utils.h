// Small shared routines: random ids, the text and byte ciphers keyed by an
// account's secret, XML replies as maps, and opening an address.
#pragma once

#include "runtime/task.h"
#include "utils/bytes.h"
#include "utils/json_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

// 16 random characters of [a-zA-Z0-9] from a secure source.
std::string genStrID();
// A random version-4 UUID, lower case, 8-4-4-4-12.
std::string genUUID();

// Base64 of AES-CTR (zero counter, key = secret's UTF-8 bytes) over the
// PKCS#7-padded UTF-8 text. Throws (after logging "encrypt error") on failure.
std::string encrypt(const std::string& plain, const std::string& secret);
// The plain text, or the input unchanged when it is not strict Base64 or
// does not decrypt (after logging "decrypt error"). Never throws.
std::string decrypt(const std::string& text, const std::string& secret);
// Full cipher up to 512 KiB, head-and-tail masking above. Throws after
// logging "encrypt bytes error".
Bytes fasterEncryptBytes(const Bytes& bytes, const std::string& secret);
// Inverse of fasterEncryptBytes. Throws after logging "decrypt bytes error".
// An input of exactly 512 KiB + 16 bytes is the full cipher of a 512 KiB
// plaintext when its last block deciphers to sixteen 0x10 bytes, and masked
// otherwise.
Bytes fasterDecryptBytes(const Bytes& bytes, const std::string& secret);
// The same two, reusing the caller's buffer: an input above 512 KiB is
// masked in place instead of copied.
Bytes fasterEncryptBytes(Bytes&& bytes, const std::string& secret);
Bytes fasterDecryptBytes(Bytes&& bytes, const std::string& secret);
// Full-cipher decryption of any length; the input unchanged on failure.
Bytes decryptBytes(const Bytes& bytes, const std::string& secret);

// Nested maps, lists and texts of an XML text; throws
// std::runtime_error("parse error - invalid XML") on malformed input.
Json xmlToMap(const std::string& xml);
// The text an escaped XML element text stands for: the five named entities
// and decimal or hexadecimal character references decoded ("a&amp;b" gives
// "a&b"). An "&" that starts no valid reference is kept as it is.
std::string decodeXmlText(std::string_view text);

// Asks the system to open `url` with its default handler. Only http, https
// and mailto addresses are handed on: any other scheme fails with
// PlainException("unsupported url scheme: <scheme>") before the system sees
// it. Throws PlainException("Could not launch " + url) when the system cannot
// open it, std::invalid_argument when `url` is no address.
Task<void> openUrlByLaunch(std::string url);

}  // namespace vellari
