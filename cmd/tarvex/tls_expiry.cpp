/*
 * Turns the certificates and CRLs of one TLS preparation into labelled gauge samples. Server
 * leaves come from the settings, client roots and intermediates from the server object; both kinds
 * pass through AddCertificate.
 */
#include "cmd/tarvex/tls_expiry.hpp"

#include <algorithm>

#include "tls/crl.hpp"

namespace service {

namespace {

void AddCertificate(std::vector<metrics::GaugeSample>& out, X509* cert) {
  auto end = tarvex::NotAfter(cert);
  // When NotAfter yields nothing, the certificate gets no sample at all.
  if (!end) return;
  out.push_back({{tarvex::NameText(X509_get_subject_name(cert)), tarvex::SerialText(cert)},
                 static_cast<double>(*end)});
}

}  // namespace

TlsExpiry TlsExpiryOf(const tarvex::TlsServer& tls, const tarvex::ServerTlsSettings& settings) {
  TlsExpiry out;
  for (const auto& leaf : settings.Leaves()) AddCertificate(out.serverCertificates, leaf.get());
  for (const auto& ca : tls.clientRootsSingle) AddCertificate(out.clientCas, ca.get());
  for (const auto& ca : tls.clientIntermediatesSingle) AddCertificate(out.clientCas, ca.get());
  for (const auto& loaded : tls.clientCrls) {
    auto next = tarvex::NextUpdate(loaded.crl.get());
    if (!next) continue;
    out.clientCrls.push_back(
        {{tarvex::CrlIssuerText(loaded.crl.get()), loaded.path}, static_cast<double>(*next)});
  }
  // Of two CRLs of one CA in one file, the one the check prefers, the later, speaks for both.
  std::stable_sort(out.clientCrls.begin(), out.clientCrls.end(),
                   [](const auto& a, const auto& b) { return a.value > b.value; });
  // The CRL samples now run from latest to earliest: next updates 100 and 200 come out as 200,
  // 100.
  return out;
}

}  // namespace service
