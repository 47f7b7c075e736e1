// The pieces of the Prometheus text exposition format 0.0.4 that Registry::Render uses.
#pragma once

#include <string>
#include <string_view>

namespace metrics {

// The Content-Type of the format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A sample value as Prometheus parses it: "+Inf", "-Inf", "NaN", otherwise the shortest
// decimal text that reads back as the same double.
std::string FormatValue(double v);

// A label value between double quotes: backslash, double quote and newline escaped.
std::string EscapeLabelValue(std::string_view v);

// A help text: backslash and newline escaped.
std::string EscapeHelp(std::string_view v);

}  // namespace metrics
