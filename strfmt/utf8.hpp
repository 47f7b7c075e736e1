// UTF-8 sequences, for the code that escapes or repairs text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace strfmt {

// The length of the valid UTF-8 sequence that starts at s[i] and its code point; 0 when the
// bytes there are no valid sequence (overlong forms and surrogates included).
inline std::size_t Utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Where `s` holds invalid UTF-8: the offset of the first byte that starts no valid sequence, or
// s.size() when the whole text is valid. ASCII is passed over eight bytes at a time.
inline std::size_t FirstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    std::size_t len = Utf8Sequence(s, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return s.size();
}

// `s` with U+FFFD in place of each byte that starts no valid UTF-8 sequence (truncated and
// overlong forms, lone continuation bytes, encoded surrogates). Valid text is returned as it
// Whether the whole text is valid UTF-8.
inline bool IsUtf8(std::string_view s) {
  return FirstInvalidUtf8(s) == s.size();
}

// is; otherwise the repaired text is built in `room` and the result points there.
inline std::string_view ReplaceInvalidUtf8(std::string_view s, std::string& room) {
  std::size_t i = FirstInvalidUtf8(s);
  if (i == s.size()) return s;
  room.assign(s.substr(0, i));
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = Utf8Sequence(s, i, cp);
    if (len == 0) {
      room += "\xEF\xBF\xBD";
      ++i;
    } else {
      room.append(s.substr(i, len));
      i += len;
    }
  }
  return room;
}

}  // namespace strfmt
