// Debian's promtool on a metrics exposition, for the tests that hold the service's metrics to
// what Prometheus accepts.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

struct PromtoolVerdict {
  int status = -1;
  std::string output;  // what it wrote, standard error included
};

// `promtool check metrics` on the text; none when promtool is not installed.
std::optional<PromtoolVerdict> PromtoolCheckMetrics(const std::string& exposition);

}  // namespace testsupport
