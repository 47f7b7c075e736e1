/*
 * Turns PEM files of revocation lists into parsed CRLs, each paired with the CA that signed it.
 * LoadCrls drives the work: it resolves and reads each path, has the text parsed, looks up the
 * signer among the configured CAs and sorts the entries before storing the CRL. The first failure
 * ends the load with an error, so a caller gets the full list or none. The remaining functions
 * derive views from loaded objects: CRL and issuer pairs, times, and texts for messages.
 */
#include "tls/crl.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include "paths/paths.hpp"
#include "strfmt/strfmt.hpp"
#include "tls/pem.hpp"

namespace tarvex {

namespace {

// A CRL of 10,000 revoked serials is about 400 KiB in PEM; the limit only keeps a wrong path
// from being read whole.
constexpr std::size_t kMaxCrlFileSize = std::size_t{64} << 20;

// Takes ownership of a raw CRL. X509_CRL_free accepts null, so the result of a failed parse can
// pass through here and be tested by the caller.
X509CrlPtr AdoptCrl(X509_CRL* crl) {
  return X509CrlPtr(crl, X509_CRL_free);
}

// The library sorts a CRL's entries on its first lookup, under a lock every handshake would
// then take; one lookup now leaves them sorted for good.
void SortEntries(X509_CRL* crl) {
  // The lookup sorts before it searches, so a fresh serial will do and the outcome is ignored. If
  // the allocation fails, the sort is merely left to the first real lookup.
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  if (serial != nullptr) {
    X509_REVOKED* ignored = nullptr;
    X509_CRL_get0_by_serial(crl, &ignored, serial);
    ASN1_INTEGER_free(serial);
  }
  ERR_clear_error();
}

// The cheap name comparison spares a signature check on unrelated CAs. The signature still
// decides, since two CAs can carry the same name with different keys.
bool SignedBy(X509_CRL* crl, X509* ca) {
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca)) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(ca);
  const bool ok = key != nullptr && X509_CRL_verify(crl, key) == 1;
  // A failed verification leaves entries in the thread's error queue, where a later OpenSSL call's
  // error handling could mistake them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

errors::Result<std::vector<X509CrlPtr>> ParseCrlPem(std::string_view pem, const std::string& name) {
  std::vector<X509CrlPtr> out;
  int index = 0;
  for (const PemBlock& block : DecodePem(pem)) {
    if (block.type != "X509 CRL") continue;
    // d2i_X509_CRL moves p past what it consumed, so the end is computed first. If a 500-byte
    // block holds a 480-byte CRL, p stops 20 bytes before end and the block is rejected.
    const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
    const unsigned char* end = p + block.bytes.size();
    X509CrlPtr crl = AdoptCrl(d2i_X509_CRL(nullptr, &p, static_cast<long>(block.bytes.size())));
    if (!crl) {
      // The number counts CRL blocks only, from 1: a CRL that follows a certificate and one good
      // CRL is reported as CRL 2.
      return std::unexpected(
          OpenSslError(strfmt::Sprintf("crl: '%s': CRL %d does not parse", name, index + 1)));
    }
    if (p != end) {
      return errors::Fail(
          strfmt::Sprintf("crl: '%s': CRL %d: trailing data after the CRL", name, index + 1));
    }
    out.push_back(std::move(crl));
    ++index;
  }
  return out;
}

X509Ptr FindCrlIssuer(X509_CRL* crl, const CertPool& cas) {
  // Pool order decides when several CAs match.
  for (const auto& ca : cas) {
    if (SignedBy(crl, ca.get())) return ca;
  }
  return {};
}

errors::Result<std::vector<LoadedCrl>> LoadCrls(const std::vector<std::string>& paths,
                                                const CertPool& cas) {
  std::vector<LoadedCrl> out;
  for (const std::string& configured : paths) {
    std::string path = configured;  // the configured path itself stays as written
    if (auto st = paths::RealPath(path); !st) return std::unexpected(st.error());
    auto content = ReadWholeFile(path, kMaxCrlFileSize);
    if (!content) return std::unexpected(content.error());
    auto crls = ParseCrlPem(*content, configured);
    if (!crls) return std::unexpected(crls.error());
    // Parsing succeeds with an empty list when a file holds only other PEM blocks. Without this
    // check, a certificate file named by mistake would silently revoke nothing.
    if (crls->empty()) {
      return errors::Fail(strfmt::Sprintf(
          "crl: '%s': no CRL in the file (want PEM blocks \"X509 CRL\")", configured));
    }
    for (std::size_t i = 0; i < crls->size(); ++i) {
      X509_CRL* crl = (*crls)[i].get();
      X509Ptr issuer = FindCrlIssuer(crl, cas);
      if (!issuer) {
        return errors::Fail(strfmt::Sprintf(
            "crl: '%s': CRL %d, issued by '%s', matches no configured CA by issuer and signature",
            configured, i + 1, CrlIssuerText(crl)));
      }
      SortEntries(crl);
      out.push_back(LoadedCrl{(*crls)[i], configured, std::move(issuer)});
    }
  }
  return out;
}

std::vector<SignedCrl> CrlsOf(const std::vector<LoadedCrl>& loaded) {
  std::vector<SignedCrl> out;
  out.reserve(loaded.size());
  for (const auto& l : loaded) out.push_back({l.crl, l.issuer});
  return out;
}

std::optional<std::time_t> NextUpdate(X509_CRL* crl) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  if (next == nullptr) return std::nullopt;
  std::tm tm{};
  // A time that cannot be converted is reported as absent too.
  if (ASN1_TIME_to_tm(next, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The broken-down time is in UTC; mktime would shift it by the local zone.
  return timegm(&tm);
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII letters readable instead of escaping their
  // bytes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text(data, static_cast<std::size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  ERR_clear_error();
  return text;
}

std::string CrlIssuerText(X509_CRL* crl) {
  return NameText(X509_CRL_get_issuer(crl));
}

std::string SerialText(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (bn == nullptr) return {};
  // BN_bn2hex writes whole bytes in upper case, so serial 10 becomes "0A". Its buffer must go back
  // through OPENSSL_free.
  char* hex = BN_bn2hex(bn);
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

}  // namespace tarvex
