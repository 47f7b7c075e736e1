// PEM blocks and the private key encodings the certificate files may hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "tls/x509.hpp"

namespace tarvex {

struct PemBlock {
  std::string type;   // the text between "-----BEGIN " and "-----", as written
  std::string bytes;  // the decoded body
};

// Every well-formed block from start to end. Text outside blocks is skipped, and so is a block
// that is not well formed (no matching END line, body that is not Base64): such a block is not
// an error, it simply is not there.
std::vector<PemBlock> DecodePem(std::string_view data);

enum class KeyEncoding {
  Pkcs8,  // "PRIVATE KEY"
  Sec1,   // "EC PRIVATE KEY"
  Pkcs1,  // "RSA PRIVATE KEY"
};

// Parses an unencrypted private key in the given encoding; trailing bytes are an error.
errors::Result<PkeyPtr> ParsePrivateKey(std::string_view der, KeyEncoding encoding);

// Reads a whole file; the error names the path as the system words it ("open <path>: ...").
errors::Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit);

}  // namespace tarvex
