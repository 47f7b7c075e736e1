#pragma once

#include <string_view>

namespace tarvex {

// Case-insensitive comparison of a member name read from a document or file with one of our
// (ASCII, lower-case) key names, the way simple Unicode case folding treats the letters the
// names use: ASCII letters, plus the long s (U+017F) for "s" and the Kelvin sign (U+212A) for
// "k".
bool EqualFoldKey(std::string_view key, std::string_view name);

}  // namespace tarvex
