// The four encodings of the TLS configuration file. Each decoder fills only the settings the
// file holds; unknown keys are ignored, and a setting that is missing keeps its empty value.
#pragma once

#include <string_view>

#include "errors/error.hpp"
#include "tarvex/fold.hpp"
#include "tls/config.hpp"

namespace tarvex {

// Keys match exactly or else regardless of case.
errors::Status DecodeTlsJson(std::string_view data, TlsServer& out);
// Keys match exactly; the shared settings are read only from under "tlscommon".
errors::Status DecodeTlsYaml(std::string_view data, TlsServer& out);
// Keys match exactly or else regardless of case.
errors::Status DecodeTlsToml(std::string_view data, TlsServer& out);
// Root element "serverTls"; names match exactly; element texts are taken as written.
errors::Status DecodeTlsXml(std::string_view data, TlsServer& out);

// The decoder for a lower-cased file extension (dot included), or ErrUnknownConfType.
using TlsDecoder = errors::Status (*)(std::string_view, TlsServer&);
errors::Result<TlsDecoder> DecoderForExtension(std::string_view ext);

}  // namespace tarvex
