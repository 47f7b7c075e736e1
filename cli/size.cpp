/*
 * Reads a decimal count at the start of the text, takes everything after it as the unit's name and
 * shifts the count by that unit's power of two.
 */
#include "cli/size.hpp"

#include <charconv>
#include <limits>

#include "strfmt/strfmt.hpp"

namespace cli {

namespace {

struct Unit {
  std::string_view name;
  unsigned shift;
};

constexpr Unit kUnits[] = {
    {"", 0},     {"B", 0},  {"K", 10},   {"KiB", 10}, {"M", 20},
    {"MiB", 20}, {"G", 30}, {"GiB", 30}, {"T", 40},   {"TiB", 40},
};

}  // namespace

errors::Result<std::uint64_t> ParseSize(std::string_view text) {
  auto invalid = [&] { return errors::Fail(strfmt::Sprintf("invalid size %q", text)); };
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end == text.data()) return invalid();
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  for (const auto& u : kUnits) {
    if (unit != u.name) continue;
    // Tested first because the shift would silently drop high bits: for T the limit is 2^24 - 1,
    // so "16777216T" is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() >> u.shift)) return invalid();
    return n << u.shift;
  }
  return invalid();
}

}  // namespace cli
