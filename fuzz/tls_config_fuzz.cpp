// The TLS configuration file in one of its four encodings, chosen at build time: decoding and
// validating what was decoded never fail unsafely.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/config.hpp"
#include "tls/decode.hpp"

#ifndef TLS_CONFIG_EXTENSION
#error "TLS_CONFIG_EXTENSION names the encoding, such as \".json\""
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarvex::TlsDecoder decode = *tarvex::DecoderForExtension(TLS_CONFIG_EXTENSION);
  tarvex::TlsServer server;
  if (decode(std::string_view(reinterpret_cast<const char*>(data), size), server)) {
    (void)tarvex::ValidateTlsServer(server);
    if (server.AuthEnforce) (void)tarvex::ParseClientAuthType(*server.AuthEnforce);
  }
  return 0;
}
