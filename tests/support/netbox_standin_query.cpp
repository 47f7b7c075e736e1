/*
 * Splits a query string into decoded pairs, writes pairs back in encoded form, and trims or
 * repairs text on the way. ParseQuery cuts at the raw '&' and '=' and only then decodes each half,
 * so an escaped separator such as %26 stays part of its value. Decoded text passes through
 * SanitizeUtf8, so the pairs hold valid UTF-8 whatever bytes the escapes spelled. Nothing here
 * keeps state between calls.
 */
#include "support/netbox_standin_query.hpp"

#include <algorithm>
#include <cstdint>

namespace netbox_standin {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at in[i], or 0 with *skip set to the length of the
// maximal invalid subpart (at least 1).
std::size_t Utf8SequenceAt(std::string_view in, std::size_t i, std::size_t* skip) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch together
  // with stray continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After E0 a second byte below A0 would be an overlong form of a character under U+0800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // F0 needs 90 or more to reach U+10000, and F4 may go no further than 8F, which ends at
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *skip = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The k bytes accepted so far are skipped as one unit, and the offending byte is read afresh:
    // E2 82 41 skips two bytes and keeps the 'A'. Input that ends early is handled the same way.
    if (i + k >= in.size() || b(i + k) < min || b(i + k) > max) {
      *skip = k;
      return 0;
    }
  }
  return len;
}

// The length of the white space character that value starts with (fromEnd: ends with), or 0.
std::size_t WhitespaceAt(std::string_view value, bool fromEnd) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (value.empty()) return 0;
  const auto c = static_cast<unsigned char>(fromEnd ? value.back() : value.front());
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
  for (const std::string_view w : kWide) {
    if (fromEnd ? value.ends_with(w) : value.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. Text made only of white
// space shrinks to an empty view, for which WhitespaceAt returns 0 and ends both loops.
std::string_view StripWhitespace(std::string_view value) {
  while (const std::size_t n = WhitespaceAt(value, false)) value.remove_prefix(n);
  while (const std::size_t n = WhitespaceAt(value, true)) value.remove_suffix(n);
  return value;
}

std::string SanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::size_t skip = 0;
    if (const std::size_t n = Utf8SequenceAt(in, i, &skip)) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += skip;
    }
  }
  return out;
}

std::string PercentDecode(std::string_view in, bool plusAsBlank) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plusAsBlank) {
      // Both digits must lie inside the input, so a trailing "%4" is copied as it stands. Output
      // is not scanned again: "%2B" gives a plus sign, not a blank.
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && HexDigit(in[i + 1]) >= 0 &&
               HexDigit(in[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(HexDigit(in[i + 1]) * 16 + HexDigit(in[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // %C3%A9 does.
  return SanitizeUtf8(raw);
}

QueryParams ParseQuery(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives the key "a" and the value "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(PercentDecode(piece, true), std::string{});
    } else {
      params.emplace_back(PercentDecode(piece.substr(0, eq), true),
                          PercentDecode(piece.substr(eq + 1), true));
    }
  }
  return params;
}

std::string EncodeQueryValue(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

void RemoveParam(QueryParams& params, std::string_view key) {
  std::erase_if(params, [&](const auto& p) { return p.first == key; });
}

// The new pair goes to the end, wherever the old ones stood. The key must not be a view into
// params, since the removal would leave it dangling before it is copied.
void ReplaceParam(QueryParams& params, std::string_view key, std::string value) {
  RemoveParam(params, key);
  params.emplace_back(std::string(key), std::move(value));
}

// Takes a copy, so the caller's order is kept. The pairs b=2, a=1, b=1 come out as "a=1&b=2&b=1".
std::string EncodeQuerySorted(QueryParams params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += EncodeQueryValue(key);
    out.push_back('=');
    out += EncodeQueryValue(value);
  }
  return out;
}

// Null means the key is absent, while a key without a value gives a pointer to an empty string.
// The pointer is good only until params changes.
const std::string* LastValue(const QueryParams& params, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : params) {
    if (k == key) found = &v;
  }
  return found;
}

}  // namespace netbox_standin
