// Constants both ends of the transfer share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarvex {

// Size in bytes of the length prefix in front of each document.
inline constexpr std::size_t AllocSize = 4;

// The port the service listens on when the listen address names none.
inline constexpr std::uint16_t DefPort = 44333;

// Byte order of the length prefix: an unsigned 32-bit big-endian count of the document's bytes.
inline constexpr std::endian ByteOrder = std::endian::big;

// The length prefix for a document of `size` bytes, and back.
inline void PutLength(std::uint32_t size, unsigned char out[AllocSize]) {
  out[0] = static_cast<unsigned char>(size >> 24);
  out[1] = static_cast<unsigned char>(size >> 16);
  out[2] = static_cast<unsigned char>(size >> 8);
  out[3] = static_cast<unsigned char>(size);
}
inline std::uint32_t GetLength(const unsigned char in[AllocSize]) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

}  // namespace tarvex
