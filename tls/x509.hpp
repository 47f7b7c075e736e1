// Certificates and keys as the TLS code shares them: reference-counted OpenSSL objects, pools as
// plain lists (copying a pool copies references, never certificates), the root / intermediate /
// leaf classification, and chain verification with the extended-key-usage rule.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace tarvex {

using X509Ptr = std::shared_ptr<X509>;
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
using X509CrlPtr = std::shared_ptr<X509_CRL>;

// Takes over one reference (nullptr stays empty).
X509Ptr AdoptX509(X509* cert);
PkeyPtr AdoptPkey(EVP_PKEY* key);
// Adds a reference for the returned pointer.
X509Ptr ShareX509(X509* cert);

// A certificate pool. Copies are shallow: the certificates themselves are shared.
using CertPool = std::vector<X509Ptr>;

// The text of the oldest pending OpenSSL error behind `context`, and an empty error queue.
errors::Error OpenSslError(const std::string& context);

// Fills the certificate's extension cache. OpenSSL fills it on first use but lets a second
// thread fill it again meanwhile, so a certificate shared between threads gets it first.
void CacheExtensions(X509* cert);

// Parses one DER certificate, its extension cache filled; trailing bytes after it are an error.
errors::Result<X509Ptr> ParseCertificate(std::string_view der);

// The DER encoding of a certificate.
std::string CertificateDer(X509* cert);

// The end of the certificate's validity as UNIX time; absent when it cannot be read.
std::optional<std::int64_t> NotAfter(X509* cert);

enum class CertKind { Leaf, Intermediate, Root };

// Root: CA flag set and the raw subject equal, byte for byte, to the raw issuer (no signature
// check). Intermediate: CA flag and different names. Leaf: no CA flag.
CertKind Classify(X509* cert);

// Adds a CA certificate to the list of its kind (a leaf goes to neither) and returns the kind.
CertKind SortByKind(const X509Ptr& cert, std::vector<X509Ptr>& roots,
                    std::vector<X509Ptr>& intermediates);

// The extended key usages a verified client chain may be accepted for.
enum class ExtKeyUsage {
  ClientAuth,                  // 1.3.6.1.5.5.7.3.2
  ServerAuth,                  // 1.3.6.1.5.5.7.3.1
  MicrosoftServerGatedCrypto,  // 1.3.6.1.4.1.311.10.3.3
  NetscapeServerGatedCrypto,   // 2.16.840.1.113730.4.1
};

// True when at least one of `usages` is allowed by every certificate of `chain`. A certificate
// without the extension, or with anyExtendedKeyUsage, allows all of them.
bool ChainAllowsUsage(const std::vector<X509*>& chain, const std::vector<ExtKeyUsage>& usages);

// A CRL with the CA certificate whose key was found to have signed it when it was loaded.
struct SignedCrl {
  X509CrlPtr crl;
  X509Ptr issuer;
};

// Puts the CRLs into `store` and makes every verification against it check the leaf and every CA
// certificate of the chain for revocation, with a CRL required from each CA of the chain. A
// CRL's signature was checked when it was loaded: a verification takes it as checked while the
// CA it meets in the chain has the key that signed it, and checks it again otherwise.
errors::Status AddCrlsToStore(X509_STORE* store, const std::vector<SignedCrl>& crls);

// A pool of roots made ready for verification once. Building the store costs about as much as
// the verification itself, so settings build it when they are made and every handshake shares
// it; the library locks a store for use by many threads at once.
//
// With CRLs, every verification against the store checks the leaf and every CA certificate of
// the chain for revocation, and needs a CRL from each CA of the chain: a CA without one fails
// the chain (X509_V_ERR_UNABLE_TO_GET_CRL), as does a CRL whose next update has passed.
class TrustStore {
 public:
  // Duplicates in the pool are kept once.
  static errors::Result<TrustStore> From(const CertPool& roots,
                                         const std::vector<SignedCrl>& crls = {});
  X509_STORE* native() const { return store_.get(); }
  bool ChecksRevocation() const { return checksRevocation_; }

 private:
  TrustStore(std::shared_ptr<X509_STORE> store, bool checksRevocation)
      : store_(std::move(store)), checksRevocation_(checksRevocation) {}
  std::shared_ptr<X509_STORE> store_;
  bool checksRevocation_ = false;
};

// What a failed verification was looking at when it failed.
struct ChainFailure {
  int code = X509_V_ERR_UNSPECIFIED;  // X509_V_ERR_*
  int depth = 0;                      // of `cert` in the chain, the leaf being 0
  X509Ptr cert;                       // the certificate being checked
  X509CrlPtr crl;                     // the CRL being used, if any
};

// True for the failures of the revocation check: a revoked certificate, a CA without a CRL, a
// CRL that has expired, is not yet valid or cannot be used.
bool IsRevocationFailure(int x509Error);

// True when both pools hold the same certificates in the same order, counting each
// certificate once, at its first place.
bool SameDistinctCertificates(const CertPool& a, const CertPool& b);

// Builds a chain from `leaf` through `intermediates` to one of `roots` at the current time, with
// signatures, validity, CA constraints, path lengths, name constraints and, when the store has
// CRLs, revocation checked, then applies the usage rule to the chain. The error carries the
// X.509 library's reason; `failure`, when given, receives what the library was checking.
errors::Status VerifyChain(X509* leaf, const CertPool& intermediates, const TrustStore& roots,
                           const std::vector<ExtKeyUsage>& usages, ChainFailure* failure = nullptr);
// The same against a pool, whose store is built for this one verification.
errors::Status VerifyChain(X509* leaf, const CertPool& intermediates, const CertPool& roots,
                           const std::vector<ExtKeyUsage>& usages, ChainFailure* failure = nullptr);

}  // namespace tarvex
