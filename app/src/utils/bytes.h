// Byte buffers and a read-only view that accepts text and bytes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

using Bytes = std::vector<std::uint8_t>;

// A borrowed run of bytes: a text's characters or a byte buffer. It does not
// own what it points at; keep the source alive while the view is used.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  ByteView() = default;
  ByteView(const std::uint8_t* p, std::size_t n) : data(p), size(n) {}
  ByteView(std::string_view s)
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  ByteView(std::span<const std::uint8_t> b) : data(b.data()), size(b.size()) {}
  ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}

  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The characters of a text as bytes, and bytes as a text, each one copy.
inline Bytes bytesOfText(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOfBytes(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vellari
