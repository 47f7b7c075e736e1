// Certificate revocation lists for client certificates: PEM files that may each hold several
// CRLs, every CRL checked at loading against the CAs it must come from, and made ready once so
// that handshakes only look serial numbers up.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "tls/x509.hpp"

namespace tarvex {

// One CRL as loaded: where it came from and the CA whose key signed it.
struct LoadedCrl {
  X509CrlPtr crl;
  std::string path;  // as configured
  X509Ptr issuer;
};

// Every block typed "X509 CRL" of a PEM text, parsed. A block that does not parse is an error;
// other blocks are ignored. `name` only words the errors.
errors::Result<std::vector<X509CrlPtr>> ParseCrlPem(std::string_view pem, const std::string& name);

// The first of `cas` whose subject is the CRL's issuer and whose key signed it; empty if none.
X509Ptr FindCrlIssuer(X509_CRL* crl, const CertPool& cas);

// Reads the CRL files in order. A file without any CRL, a CRL that does not parse, and a CRL
// whose issuer name and signature match none of `cas` are errors that name the file.
errors::Result<std::vector<LoadedCrl>> LoadCrls(const std::vector<std::string>& paths,
                                                const CertPool& cas);

// The CRLs with their issuers, for the trust stores.
std::vector<SignedCrl> CrlsOf(const std::vector<LoadedCrl>& loaded);

// The CRL's next update as UNIX time; absent when the CRL names none.
std::optional<std::time_t> NextUpdate(X509_CRL* crl);

// The issuer of a CRL in the one-line form used in logs ("CN=Client CA,O=Example").
std::string CrlIssuerText(X509_CRL* crl);

// A name in that form, and a serial number in hexadecimal as the openssl tool prints it.
std::string NameText(const X509_NAME* name);
std::string SerialText(X509* cert);

}  // namespace tarvex
