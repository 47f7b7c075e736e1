/*
 * Compares two names in one pass with a separate index for each, because a folded letter may take
 * two or three bytes in key but one in name.
 */
#include "tarvex/fold.hpp"

namespace tarvex {

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFoldKey(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char want = LowerAscii(name[j]);
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (LowerAscii(static_cast<char>(c)) != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up, or a mere prefix would match.
  return i == key.size() && j == name.size();
}

}  // namespace tarvex
