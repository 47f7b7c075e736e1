// Domain XML from a VM's dom_spec: decoding never fails unsafely, a value is always one NetBox
// takes, and an error text stays short however large the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domxml/resources.hpp"

namespace {

// The longest text an error can have: its fixed words and two quotes of at most 32 bytes,
// each byte escaped in at most four characters.
constexpr std::size_t kLongestError = 400;

void CheckError(const errors::Error& error) {
  if (error.message().empty() || error.message().size() > kLongestError) {
    std::fprintf(stderr, "error text of %zu bytes: %s\n", error.message().size(),
                 error.message().c_str());
    std::abort();
  }
}

template <class T>
void CheckField(const domxml::Field<T>& field, std::uint64_t limit) {
  if (!field) return;
  if (!*field) return CheckError(field->error());
  if (**field == 0 || **field > limit) {
    std::fprintf(stderr, "value %llu outside 1..%llu\n", static_cast<unsigned long long>(**field),
                 static_cast<unsigned long long>(limit));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto decoded = domxml::DecodeResources(xml);
  if (!decoded) {
    CheckError(decoded.error());
    return 0;
  }
  CheckField(decoded->Vcpus, domxml::kMaxVcpus);
  CheckField(decoded->MemoryMiB, domxml::kMaxMemoryMiB);
  if (domxml::DecodeResources(xml) != decoded) std::abort();  // the same text, the same reading
  return 0;
}
