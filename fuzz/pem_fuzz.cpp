// Certificate and key files: PEM blocks, certificates and the three private key encodings,
// sorted into chains the way a configured pair is loaded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/config.hpp"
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
  // Every block's bytes as each kind of DER, so the parsers see more than well-formed files.
  for (const auto& block : tarvex::DecodePem(pem)) {
    (void)tarvex::ParseCertificate(block.bytes);
    (void)tarvex::ParsePrivateKey(block.bytes, tarvex::KeyEncoding::Pkcs8);
    (void)tarvex::ParsePrivateKey(block.bytes, tarvex::KeyEncoding::Sec1);
    (void)tarvex::ParsePrivateKey(block.bytes, tarvex::KeyEncoding::Pkcs1);
  }
  return 0;
}
