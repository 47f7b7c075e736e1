// Certificate, key and CRL files: PEM blocks, certificates, the three private key encodings and
// CRLs, sorted into chains the way a configured pair is loaded, and each CRL matched against the
// certificates of the same input the way the client CRLs are matched against the client CAs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/config.hpp"
#include "tls/crl.hpp"
#include "tls/pem.hpp"
#include "tls/x509.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  tarvex::LoadedCerts loaded;
  (void)tarvex::AppendCertPair(pem, loaded);
  for (const auto& entry : loaded.entries) {
    std::vector<X509*> chain;
    for (const auto& cert : entry.chain) chain.push_back(cert.get());
    (void)tarvex::ChainAllowsUsage(chain, {tarvex::ExtKeyUsage::ClientAuth});
    (void)tarvex::CertificateDer(entry.leaf.get());
  }
  if (auto crls = tarvex::ParseCrlPem(pem, "fuzz")) {
    tarvex::CertPool cas = loaded.roots;
    cas.insert(cas.end(), loaded.intermediates.begin(), loaded.intermediates.end());
    for (const auto& crl : *crls) {
      (void)tarvex::FindCrlIssuer(crl.get(), cas);
      (void)tarvex::NextUpdate(crl.get());
      (void)tarvex::CrlIssuerText(crl.get());
    }
  }
  // Every block's bytes as each kind of DER, so the parsers see more than well-formed files.
  for (const auto& block : tarvex::DecodePem(pem)) {
    (void)tarvex::ParseCertificate(block.bytes);
    (void)tarvex::ParsePrivateKey(block.bytes, tarvex::KeyEncoding::Pkcs8);
    (void)tarvex::ParsePrivateKey(block.bytes, tarvex::KeyEncoding::Sec1);
    (void)tarvex::ParsePrivateKey(block.bytes, tarvex::KeyEncoding::Pkcs1);
  }
  return 0;
}
