/*
 * Turns text such as "1h30m" into nanoseconds by reading number and unit pairs from the left and
 * summing them. Each round must consume both a number and a unit, so the loop ends and a bare "5"
 * is an error.
 */
#include "cli/duration.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "strfmt/strfmt.hpp"

namespace cli {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

// The longest name that matches wins, so "ms" is never read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return errors::Fail(strfmt::Sprintf("invalid duration %q", text)); };
  // Handled apart because the loop below insists on a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  // Without this check an empty text would skip the loop and count as zero.
  if (text.empty()) return invalid();
  std::string_view rest = text;
  long double total = 0;
  while (!rest.empty()) {
    // A number: digits, optionally a fraction.
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      value = value * 10 + (rest[i++] - '0');
      digits = true;
    }
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      // "1.25" adds 2 x 0.1 and 5 x 0.01. Digits on either side of the point suffice, so ".5s" and
      // "5.s" pass.
      long double scale = 0.1L;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        value += (rest[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return invalid();
    rest.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (rest.starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
    }
    if (!unit) return invalid();
    rest.remove_prefix(unit->name.size());
    total += value * unit->nanos;
    // Checked in each round, before the cast below, because converting a floating value outside
    // the integer's range is undefined.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return invalid();
    }
  }
  // The cast drops fractions of a nanosecond: "1.5ns" gives 1.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace cli
