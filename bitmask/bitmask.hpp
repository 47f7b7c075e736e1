// A set of single-bit flags; the logger factory records its choice of sink in one.
#pragma once

#include <cstdint>

namespace bitmask {

class MaskBit {
 public:
  constexpr MaskBit() = default;
  constexpr explicit MaskBit(std::uint64_t bits) : bits_(bits) {}

  constexpr void AddFlag(std::uint64_t flag) { bits_ |= flag; }
  // True when any bit of the flag is set; callers test single bits.
  constexpr bool HasFlag(std::uint64_t flag) const { return (bits_ & flag) != 0; }
  constexpr std::uint64_t Bits() const { return bits_; }

 private:
  std::uint64_t bits_ = 0;
};

}  // namespace bitmask
