// When the TLS material of a preparation falls due, for the expiry gauges: each server
// certificate's and each client CA certificate's end of validity, and each client CRL's next
// update, as UNIX time. Taken once per preparation; the gauges read the current one per scrape.
#pragma once

#include <vector>

#include "metrics/registry.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"

namespace service {

struct TlsExpiry {
  std::vector<metrics::GaugeSample> serverCertificates;  // labels: subject, serial
  std::vector<metrics::GaugeSample> clientCas;           // labels: subject, serial
  std::vector<metrics::GaugeSample> clientCrls;          // labels: issuer, file
};

TlsExpiry TlsExpiryOf(const tarvex::TlsServer& tls, const tarvex::ServerTlsSettings& settings);

}  // namespace service
