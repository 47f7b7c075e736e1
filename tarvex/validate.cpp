/*
 * Checks record fields against comma-separated rule lists and builds one report from the failures.
 * Validator::Struct walks the fields, splits each list into rules and parameters, settles
 * "omitempty" itself and hands the other rules to PassesRule, which picks the check. The URI check
 * takes the text apart in order: fragment, scheme, authority, then the percent escapes of the
 * path. Nothing is kept between calls, but the file and directory checks ask the file system, so
 * their answers describe the moment of the call.
 */
#include "tarvex/validate.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "cli/duration.hpp"
#include "cli/size.hpp"
#include "strfmt/strfmt.hpp"

namespace tarvex {

namespace {

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Each '%' needs two hex digits after it. In "%4" the size test fails before the missing digit is
// read; "%41" passes and the index moves past both digits. Text without '%' passes, and so does
// empty text.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Empty text passes, which is why ValidAuthority accepts a colon with no port after it, as in
// "host:".
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold besides letters, digits and percent escapes.
bool ValidHostChars(std::string_view host) {
  constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"";
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are accepted as they are. A '%' gets through here because ValidEscapes
    // looks at its digits after the loop.
    if (u >= 0x80 || std::isalnum(u) || c == '%' || allowed.find(c) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return ValidEscapes(host);
}

bool ValidUserinfo(std::string_view s) {
  constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && allowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidAuthority(std::string_view auth) {
  // Splitting at the last '@' leaves earlier ones in the user part, where '@' is an allowed
  // character.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(auth.substr(0, at))) return false;
    auth = auth.substr(at + 1);
  }
  std::string_view port;
  // Colons inside brackets belong to the address, so the port is looked for after the ']'. For
  // "[::1]:80" close is 4, port is ":80" and the digits checked are "80".
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    port = auth.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
    return AllDigits(port.substr(port.empty() ? 0 : 1)) &&
           ValidHostChars(auth.substr(0, close + 1));
  }
  if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    port = auth.substr(colon + 1);
    if (!AllDigits(port)) return false;
    auth = auth.substr(0, colon);
  }
  return ValidHostChars(auth);
}

// A count written as plain decimal digits that fit 64 bits.
std::optional<std::uint64_t> ParseCount(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For an unsigned type from_chars takes no sign and no leading space, and it reports overflow
  // through ec. The test of end refuses trailing text such as "12x".
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// tcp://HOST:PORT with a port of 1 to 65535, HOST a name, an IPv4 address, an IPv6 address in
// brackets or empty (every address); nothing after the port.
bool IsListenAddress(const std::string& text) {
  constexpr std::string_view scheme = "tcp://";
  std::string_view s = text;
  if (!s.starts_with(scheme)) return false;
  s.remove_prefix(scheme.size());
  // The last colon starts the port, so "[::1]:80" gives host "[::1]". An IPv6 address without
  // brackets leaves colons in host, and the character loop below refuses it.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  const auto port = ParseCount(std::string(s.substr(colon + 1)));
  if (!port || *port == 0 || *port > 65535) return false;
  if (host.starts_with('[')) return host.size() > 2 && host.ends_with(']');
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

bool PassesRule(const ValidationField& f, std::string_view rule, std::string_view param) {
  // An absent value is checked as empty text by the rules below; "required" looks at f.value
  // itself when the field is nullable.
  const std::string value = f.value.value_or("");
  if (rule == "required") return f.nullable ? f.value.has_value() : !value.empty();
  if (rule == "file") return IsFile(value);
  if (rule == "dirpath") return IsDirPath(value);
  if (rule == "uri") return IsUri(value);
  if (rule == "number") return ParseCount(value).has_value();
  if (rule == "min" || rule == "max") {
    auto n = ParseCount(value);
    auto bound = ParseCount(std::string(param));
    return n && bound && (rule == "min" ? *n >= *bound : *n <= *bound);
  }
  if (rule == "duration") return cli::ParseDuration(value).has_value();
  if (rule == "size") return cli::ParseSize(value).has_value();
  if (rule == "minsize") {
    auto n = cli::ParseSize(value);
    auto bound = cli::ParseSize(param);
    return n && bound && *n >= *bound;
  }
  if (rule == "listenaddr") return IsListenAddress(value);
  if (rule == "oneof") {
    // Splits the choices at spaces: for "A B" the pieces are [0,1) and [2,3). The test j > i drops
    // empty pieces, so an empty value matches no choice even with doubled spaces.
    std::size_t i = 0;
    while (i <= param.size()) {
      std::size_t j = param.find(' ', i);
      if (j == std::string_view::npos) j = param.size();
      if (j > i && param.substr(i, j - i) == value) return true;
      i = j + 1;
    }
    return false;
  }
  return false;  // an unknown rule never passes, so a typo in a rule list shows at once
}

}  // namespace

bool IsFile(const std::string& path) {
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

bool IsDirPath(const std::string& path) {
  struct stat sb {};
  // stat reads up to the first NUL, so a path holding one would be judged by its front part alone.
  if (path.find('\0') != std::string::npos) return false;
  if (!path.empty() && ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return true;
  bool blank = true;
  for (char c : path) {
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  // A path that is not an existing directory must end in '/' to count as one. The blank test comes
  // first because it also covers the empty path, on which back() must not be called.
  if (blank || path.back() != '/') return false;
  // Whatever is or is not there now (nothing yet, a file in the way, no permission) is for the
  // writer of each dump to meet and report; only a name the system refuses as such fails here.
  if (::stat(path.c_str(), &sb) == 0) return true;
  return errno != EINVAL && errno != ENAMETOOLONG;
}

bool IsUri(const std::string& text) {
  std::string_view s = text;
  // The fragment is cut off before the checks, so nothing after '#' is looked at.
  s = s.substr(0, s.find('#'));
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  if (s == "*") return true;
  std::string_view beforeQuery = s.substr(0, s.find('?'));
  if (s[0] == '/') return ValidEscapes(beforeQuery);
  if (!IsAlpha(s[0])) return false;
  std::size_t colon = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      colon = i;
      break;
    }
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // Position 0 holds a letter, so 0 can stand for "no colon found". A '?' ends the scheme loop
  // with false, so a colon found here lies before the query and within beforeQuery.
  if (colon == 0) return false;
  std::string_view rest = beforeQuery.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (!ValidAuthority(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return ValidEscapes(rest);
}

errors::Status Validator::Struct(const std::vector<ValidationField>& fields) const {
  std::string report;
  for (const auto& f : fields) {
    std::string_view rules = f.rules;
    std::size_t i = 0;
    while (i < rules.size()) {
      std::size_t j = rules.find(',', i);
      if (j == std::string_view::npos) j = rules.size();
      std::string_view rule = rules.substr(i, j - i);
      // Moves on before the rule is looked at, so the "continue" below cannot stay on the same
      // rule.
      i = j + 1;
      std::string_view param;
      if (auto eq = rule.find('='); eq != std::string_view::npos) {
        param = rule.substr(eq + 1);
        rule = rule.substr(0, eq);
      }
      // An empty value ends the whole list here, so "omitempty" affects just the rules written
      // after it.
      if (rule == "omitempty") {
        bool empty = f.nullable ? !f.value.has_value() : f.value.value_or("").empty();
        if (empty) break;
        continue;
      }
      // The report names the rule without its parameter: "number,min=1" with value "0" passes
      // "number" and fails as 'min'.
      if (!PassesRule(f, rule, param)) {
        if (!report.empty()) report += '\n';
        report +=
            strfmt::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag",
                            f.key, f.name, rule);
        break;
      }
    }
  }
  if (report.empty()) return {};
  return errors::Fail(report);
}

const Validator& Validate() {
  // Built at the first call, once even when threads race for it. Sharing it needs no lock because
  // a Validator has no data members.
  static const Validator instance;
  return instance;
}

}  // namespace tarvex
