/*
 * Splits http and https URLs into normalised parts, escapes query values, and works out how NetBox
 * will read a name or filter value. ParseUrl does the checking; Origin, SameOrigin and HostHeader
 * then rely on its results, such as a lower-case scheme and a host without brackets. The blank
 * tests walk UTF-8 text character by character and report on it without changing it. Nothing here
 * keeps state between calls.
 */
#include "netbox/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "strfmt/strfmt.hpp"
#include "strfmt/utf8.hpp"

namespace netbox {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 0x7F can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::uint16_t DefaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

}  // namespace

std::string Url::Origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

bool Url::SameOrigin(const Url& other) const {
  return scheme == other.scheme && Lower(host) == Lower(other.host) && port == other.port;
}

std::string Url::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port == DefaultPort(scheme)) return h;
  return h + ":" + std::to_string(port);
}

// The first colon decides, and no "//" is asked for: "localhost:8080" therefore counts as having a
// scheme.
bool HasScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

errors::Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(strfmt::Sprintf("invalid URL %q: %v", text, why));
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || !HasScheme(text)) return bad("no scheme");
  Url u;
  u.scheme = Lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return bad("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // A fragment is for the client's own use and is not part of an HTTP request, so it is cut off
  // the target.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 address");
    // For "[::1]:8080" close is 4, which makes the host "::1" and leaves ":8080" for the port.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after IPv6 address");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad("no host");
  u.port = DefaultPort(u.scheme);
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Comparing p with the end refuses "80x", which from_chars would otherwise read as 80. Signs
    // don't parse for an unsigned value, and a number too large for it sets ec.
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    u.port = static_cast<std::uint16_t>(value);
  }
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target[0] == '?') u.target = "/" + u.target;
  return u;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte is the worst case, when every byte is escaped.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works on bytes, so a character of several bytes gives several escapes: "é" in UTF-8
      // becomes %C3%A9. A literal plus becomes %2B and so stays distinct from a blank.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

namespace {

// Python's whitespace (str.isspace), which NetBox's forms strip from filter values.
bool PythonSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool BlankFilterValue(std::string_view text) {
  // Empty text skips the loop and counts as blank.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = strfmt::Utf8Sequence(text, i, c);
    // Bytes that are no UTF-8 are no blank: NetBox reads them as U+FFFD.
    if (len == 0 || !PythonSpace(c)) return false;
    i += len;
  }
  return true;
}

namespace {

// A name as NetBox reads it (a byte that is no UTF-8 is one U+FFFD), and the characters left of
// it once the blanks at both ends are stripped: [first, last).
struct StrippedName {
  std::size_t size = 0, first = 0, last = 0;
};

StrippedName Strip(std::string_view text) {
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = strfmt::Utf8Sequence(text, i, c);
    chars.push_back(len == 0 ? char32_t{0xFFFD} : c);
    // Moving one byte past invalid input keeps the loop going and makes each such byte count as
    // one character.
    i += len == 0 ? 1 : len;
  }
  // For " ab " the result is size 4, first 1, last 3, so the stored length is 2. In text of blanks
  // alone first runs up to last, which gives length 0.
  std::size_t first = 0, last = chars.size();
  while (first < last && PythonSpace(chars[first])) ++first;
  while (last > first && PythonSpace(chars[last - 1])) --last;
  return {chars.size(), first, last};
}

}  // namespace

std::size_t StoredNameLength(std::string_view text) {
  const auto s = Strip(text);
  return s.last - s.first;
}

bool StrippedOnStore(std::string_view text) {
  const auto s = Strip(text);
  return s.first != 0 || s.last != s.size;
}

bool IsJsonContentType(std::string_view contentType) {
  // Parameters go first, then the blanks around the type: "Application/JSON ; charset=utf-8"
  // becomes "application/json".
  std::string media = Lower(contentType.substr(0, contentType.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string type = media.substr(0, slash), sub = media.substr(slash + 1);
  if (type != "application" && type != "text") return false;
  // Besides plain json this takes suffixed types such as "problem+json" and subtypes that begin
  // with "json-".
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

}  // namespace netbox
