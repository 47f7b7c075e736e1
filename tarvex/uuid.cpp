/*
 * Converts UUIDs between text and their 16 bytes. Parse picks the accepted form by length alone,
 * cuts the two longer forms down to the hyphenated 36 characters and decodes 32 bare digits
 * directly. String writes the hyphenated form, which Parse reads back to an equal value.
 */
#include "tarvex/uuid.hpp"

#include "strfmt/strfmt.hpp"

namespace tarvex {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

errors::Result<Uuid> Uuid::Parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 38:
      s = s.substr(1, 36);
      break;
    case 45:
      if (!EqualFoldAscii(s.substr(0, 9), "urn:uuid:")) {
        return errors::Fail(strfmt::Sprintf("invalid urn prefix: %q", s.substr(0, 9)));
      }
      s = s.substr(9);
      break;
    case 32: {
      Uuid u;
      for (std::size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return errors::Fail("invalid UUID format");
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 0xa7.
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      return u;
    }
    default:
      return errors::Fail(strfmt::Sprintf("invalid UUID length: %d", s.size()));
  }
  // Each path to this point leaves exactly 36 characters, so the fixed positions here and below
  // are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return errors::Fail("invalid UUID format");
  }
  // Position of the first digit of each byte; the steps of three, such as 6 to 9, pass over a
  // hyphen.
  static constexpr std::size_t offsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                              19, 21, 24, 26, 28, 30, 32, 34};
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[offsets[i]]), lo = HexValue(s[offsets[i] + 1]);
    if (hi < 0 || lo < 0) return errors::Fail("invalid UUID format");
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::string Uuid::String() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace tarvex
