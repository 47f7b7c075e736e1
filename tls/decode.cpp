/*
 * Picks a decoder by exact comparison, so ".JSON" or "json" without its dot ends in the error;
 * ".ini" and ".conf" are read as TOML.
 */
#include "tls/decode.hpp"

#include "tls/errs.hpp"

namespace tarvex {

errors::Result<TlsDecoder> DecoderForExtension(std::string_view ext) {
  if (ext == ".json") return &DecodeTlsJson;
  if (ext == ".yaml" || ext == ".yml") return &DecodeTlsYaml;
  if (ext == ".toml" || ext == ".ini" || ext == ".conf") return &DecodeTlsToml;
  if (ext == ".xml") return &DecodeTlsXml;
  return std::unexpected(ErrUnknownConfType);
}

}  // namespace tarvex
