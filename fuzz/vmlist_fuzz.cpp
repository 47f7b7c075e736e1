// Inventory documents from the wire: decoding never fails unsafely, and the canonical encoding
// of a decoded document decodes to a record that encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvex/vmlist_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = tarvex::DecodeVmList(input);
  if (!decoded || !decoded->has_value()) return 0;

  const std::string canonical = tarvex::EncodeVmList(**decoded);
  auto again = tarvex::DecodeVmList(canonical);
  if (!again || !again->has_value()) std::abort();  // our own encoding must decode
  if (tarvex::EncodeVmList(**again) != canonical) std::abort();
  return 0;
}
