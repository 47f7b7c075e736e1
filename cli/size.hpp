// Sizes as options spell them: a whole number of bytes, or one with a binary unit ("512MiB",
// "1GiB", "64K"). Units: B, K or KiB, M or MiB, G or GiB, T or TiB, each a power of 1024.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.hpp"

namespace cli {

// The number of bytes; an error for any other text or one beyond 2^64 - 1.
errors::Result<std::uint64_t> ParseSize(std::string_view text);

}  // namespace cli
