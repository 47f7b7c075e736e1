// Durations as options spell them: one or more decimal numbers, each with a unit ("90s", "1h30m",
// "1.5h", "250ms"), or a bare "0". Units: ns, us (or µs), ms, s, m, h.
#pragma once

#include <chrono>
#include <string_view>

#include "errors/error.hpp"

namespace cli {

// The duration, never negative; an error for any other text or one beyond about 290 years.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace cli
