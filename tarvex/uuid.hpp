#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace tarvex {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (either case), the same inside one enclosing
  // character on each side ({...}), behind "urn:uuid:" (any case), or 32 bare hex digits.
  static errors::Result<Uuid> Parse(std::string_view text);
  // The canonical 36-character lower-case form.
  std::string String() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace tarvex
