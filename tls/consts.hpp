// Constants of the TLS settings.
#pragma once

#include <cstdint>

namespace tarvex {

// Lowest TLS version the TLS settings allow: TLS 1.3.
inline constexpr std::uint16_t tlsVer = 0x0304;

}  // namespace tarvex
