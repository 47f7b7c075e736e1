// A second opinion on document decoding, for the fuzz target and the unit tests. It reads the
// input with the JSON library's own DOM and fills a VmList the plain way (one member at a time,
// names matched exactly or regardless of case, unknown members passed over, UUIDs and Base64
// decoded by simple code of its own), then compares: what that reading accepts the decoder must
// accept with the same result, and what the decoder refuses it must refuse with a text that
// names a field and a type, or as a syntax, limit, UUID or Base64 error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::oracle {

// Nothing when the decoder's answer on `input` agrees with the plain reading; otherwise what
// disagrees, for the failure report.
std::optional<std::string> CheckDecoding(std::string_view input);

}  // namespace tarvex::oracle
