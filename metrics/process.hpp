// The process's own figures, read from /proc/self at each scrape.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.hpp"
#include "metrics/registry.hpp"

namespace metrics {

// Adds the callback gauges process_resident_memory_bytes, process_open_fds and
// process_start_time_seconds. A figure that cannot be read is left out of that scrape.
errors::Status RegisterProcessMetrics(Registry& registry);

// The resident set size in bytes (/proc/self/statm).
errors::Result<double> ResidentMemoryBytes();
// The number of open file descriptors (/proc/self/fd), not counting the one used to list them.
errors::Result<double> OpenFds();
// When the process started, in seconds since the Unix epoch (/proc/self/stat and /proc/stat).
errors::Result<double> StartTimeSeconds();

// The start time field of a /proc/<pid>/stat line, in clock ticks after boot. The command name
// in parentheses may itself hold spaces and parentheses.
errors::Result<std::uint64_t> ParseStatStartTicks(std::string_view stat);

}  // namespace metrics
