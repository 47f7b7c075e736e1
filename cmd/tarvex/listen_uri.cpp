#include "cmd/tarvex/listen_uri.hpp"

#include <cctype>

#include "strfmt/strfmt.hpp"

namespace service {

namespace {

bool AllDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool HasPort(const std::string& hostPart) {
  auto colon = hostPart.rfind(':');
  // In "[::1]" the last colon lies inside the brackets, so the "]" after it means no port;
  // "[::1]:80" has one.
  if (colon == std::string::npos || hostPart.find(']', colon) != std::string::npos) return false;
  std::string digits = hostPart.substr(colon + 1);
  return !digits.empty() && AllDigits(digits);
}

std::string ListenUri::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    return host.substr(0, close + 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string ListenUri::Port() const {
  if (!HasPort(host)) return "";
  return host.substr(host.rfind(':') + 1);
}

errors::Result<ListenUri> ParseListenUri(const std::string& text) {
  auto bad = [&](const std::string& why) {
    return errors::Fail(strfmt::Sprintf("parse %q: %v", text, why));
  };
  // Unsigned, so that UTF-8 bytes above 0x7F do not turn negative and pass for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return bad("net/url: invalid control character in URL");
  }
  std::string rest = text.substr(0, text.find('#'));
  ListenUri u;
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; without one the text
  // is a bare authority ("//host:port") or a path.
  std::size_t colon = rest.find(':');
  bool schemed =
      colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
  for (std::size_t i = 1; schemed && i < colon; ++i) {
    char c = rest[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      schemed = false;
    }
  }
  if (colon == 0) return bad("missing protocol scheme");
  if (schemed) {
    u.scheme = rest.substr(0, colon);
    for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(colon + 1);
  }
  // "localhost:80" ends here: "localhost" is taken as the scheme and the host stays empty, without
  // an error.
  if (!rest.starts_with("//")) return u;  // no authority: no host part
  rest = rest.substr(2);
  std::string authority = rest.substr(0, rest.find_first_of("/?"));
  // The last "@" counts, so user information may itself contain one.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad("missing ']' in host");
    std::string after = authority.substr(close + 1);
    // After "]" may come nothing, or a colon with or without digits: "[::1]:" passes, "[::1]x"
    // fails.
    if (!after.empty() && (after[0] != ':' || !AllDigits(after.substr(1)))) {
      return bad(strfmt::Sprintf("invalid port %q after host", after));
    }
  } else if (auto c = authority.rfind(':'); c != std::string::npos) {
    std::string port = authority.substr(c);
    if (!AllDigits(port.substr(1))) return bad(strfmt::Sprintf("invalid port %q after host", port));
  }
  for (unsigned char c : authority) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return bad(strfmt::Sprintf("invalid character %q in host name", std::string(1, c)));
    }
  }
  u.host = authority;
  return u;
}

}  // namespace service
