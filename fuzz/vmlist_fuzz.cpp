// Inventory documents from the wire: decoding never fails unsafely, agrees with a plain reading
// of the same JSON, and the canonical encoding of a decoded document decodes to a record that
// encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/vmlist_oracle.hpp"
#include "tarvex/vmlist_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto disagreement = tarvex::oracle::CheckDecoding(input)) {
    std::fprintf(stderr, "decoder and plain reading disagree: %s\n", disagreement->c_str());
    std::abort();
  }
  auto decoded = tarvex::DecodeVmList(input);
  if (!decoded || !decoded->has_value()) return 0;

  const std::string canonical = tarvex::EncodeVmList(**decoded);
  auto again = tarvex::DecodeVmList(canonical);
  if (!again || !again->has_value()) std::abort();  // our own encoding must decode
  if (tarvex::EncodeVmList(**again) != canonical) std::abort();
  return 0;
}
