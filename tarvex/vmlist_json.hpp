// The JSON form of an inventory document, the one format of the wire and of the dump files.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "tarvex/types.hpp"

namespace tarvex {

// Decodes a document. Member names match exactly or else regardless of case, a repeated key
// takes its last value, unknown members are ignored whatever they hold, numbers must fit their
// fields exactly. Invalid UTF-8 in names and texts becomes U+FFFD, one for each byte that starts
// no valid sequence, and so does each \u escape of a surrogate that is not half of a pair. The
// JSON literal null decodes to no record (std::nullopt).
errors::Result<std::optional<VmList>> DecodeVmList(std::string_view json);

// What a decoding may hold: the decoded record with its texts and the decoder's own buffers,
// counted as they grow, each block with its allocator's rounding (an estimate that errs high).
// Once the count would pass `granted`, `grow` is asked for a larger grant (the count so far at
// least); without it, or when it refuses, decoding stops with an error.
struct DecodeBudget {
  std::size_t granted = 0;
  std::function<bool(std::size_t)> grow;
  std::size_t held = 0;  // the count: what the decoding holds at most
  // The grant asked for and refused when decoding stopped for want of room; 0: it did not.
  std::size_t refused = 0;
};
errors::Result<std::optional<VmList>> DecodeVmList(std::string_view json, DecodeBudget& budget);

// The canonical compact form: members in declaration order, every key written (absent values
// as null), "vms" in ascending byte order, <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, UUIDs in lower case.
std::string EncodeVmList(const VmList& list);

// The document with every \u escape of a lone surrogate written as \ufffd, or nothing when it
// has none. Each escape keeps its six bytes.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view json);

// Standard padded Base64 (RFC 4648, section 4).
std::string Base64Encode(std::string_view bytes);
errors::Result<std::string> Base64Decode(std::string_view text);

// Appends `text` as a JSON string literal in the canonical escaping described above.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tarvex
