#include "version/semver.hpp"

#include <cstddef>

namespace version::semver {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The parts of a version text; a short form leaves minor and patch empty.
struct Parts {
  std::string_view major, minor, patch, pre, build;
};

// A numeric part: digits without a leading zero. Consumes it from the front of s.
bool TakeNumber(std::string_view& s, std::string_view& out) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  out = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release part an identifier of
// digits only is a number and must not have a leading zero.
bool ValidIdentifiers(std::string_view s, bool numbers_without_leading_zero) {
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
      numeric = numeric && IsDigit(c);
    }
    if (numbers_without_leading_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Parts> Parse(std::string_view s) {
  Parts p;
  if (s.empty() || s[0] != 'v') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, p.major)) return std::nullopt;
  if (s.empty()) return p;
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, p.minor)) return std::nullopt;
  if (s.empty()) return p;
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, p.patch)) return std::nullopt;
  if (!s.empty() && s[0] == '-') {
    std::size_t plus = s.find('+');
    p.pre = s.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (!ValidIdentifiers(p.pre, true)) return std::nullopt;
    s.remove_prefix(1 + p.pre.size());
  }
  if (!s.empty() && s[0] == '+') {
    p.build = s.substr(1);
    if (!ValidIdentifiers(p.build, false)) return std::nullopt;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return p;
}

}  // namespace

bool IsValid(std::string_view v) {
  return Parse(v).has_value();
}

std::optional<std::string> Canonical(std::string_view v) {
  auto p = Parse(v);
  if (!p) return std::nullopt;
  std::string out = "v";
  out += p->major;
  out += '.';
  out += p->minor.empty() ? "0" : p->minor;
  out += '.';
  out += p->patch.empty() ? "0" : p->patch;
  if (!p->pre.empty()) {
    out += '-';
    out += p->pre;
  }
  return out;
}

}  // namespace version::semver
