// A PKI made at test time with the OpenSSL API: keys of several types in every PEM encoding the
// service reads, CA and leaf certificates with chosen names, usages, validity and constraints,
// and a temporary directory to write them into. Nothing is checked in; every run makes its own.
// Failures of OpenSSL here are bugs in the test setup and abort with a message.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testpki {

enum class KeyType { EcP256, EcP384, Rsa2048, Ed25519 };

class Key {
 public:
  static Key Generate(KeyType type = KeyType::EcP256);

  EVP_PKEY* get() const { return key_.get(); }
  KeyType type() const { return type_; }

  std::string Pkcs8Pem() const;  // "PRIVATE KEY"
  std::string Pkcs1Pem() const;  // "RSA PRIVATE KEY"; RSA keys only
  std::string Sec1Pem() const;   // "EC PRIVATE KEY"; EC keys only
  std::string EncryptedPkcs8Pem(const std::string& passphrase) const;  // "ENCRYPTED PRIVATE KEY"

 private:
  friend class Cert;
  std::shared_ptr<EVP_PKEY> key_;
  KeyType type_ = KeyType::EcP256;
};

struct CertProfile {
  std::string commonName;
  std::vector<std::string> dnsNames;
  bool isCa = false;
  std::optional<int> pathLen;  // CAs only
  // Extended key usages by OpenSSL short name ("clientAuth", "serverAuth", "codeSigning",
  // "msSGC", "nsSGC", "anyExtendedKeyUsage") or dotted OID. Empty: no extension at all.
  std::vector<std::string> extKeyUsages;
  // Validity relative to the moment of issuing.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
  // Name constraints on DNS names (CAs), e.g. "example.test".
  std::vector<std::string> permittedDns;
  std::vector<std::string> excludedDns;
  KeyType keyType = KeyType::EcP256;
  // 0 picks a random positive serial; negative serials are allowed.
  long serial = 0;
  // Leave out basic constraints entirely (a leaf with no CA information).
  bool omitBasicConstraints = false;

  // Common shapes.
  static CertProfile Root(std::string cn);
  static CertProfile Intermediate(std::string cn, std::optional<int> pathLen = std::nullopt);
  static CertProfile ServerLeaf(std::string cn, std::vector<std::string> dns = {});
  static CertProfile ClientLeaf(std::string cn, std::vector<std::string> dns = {});
};

class Cert {
 public:
  X509* get() const { return cert_.get(); }
  const Key& key() const { return key_; }
  std::string Pem() const;
  std::string Der() const;
  // Certificate PEM followed by the key in PKCS #8.
  std::string PemWithKey() const { return Pem() + key_.Pkcs8Pem(); }
  // The first certificate of one PEM text and the key of another, e.g. made by the openssl tool.
  static Cert FromPem(std::string_view certPem, std::string_view keyPem);

 private:
  friend Cert Issue(const CertProfile&, const Cert*, std::optional<Key>);
  std::shared_ptr<X509> cert_;
  Key key_;
};

// Issues a certificate for `profile`, signed by `issuer`, or self-signed when there is none. A key
// of profile.keyType is generated unless one is given.
Cert Issue(const CertProfile& profile, const Cert* issuer = nullptr, std::optional<Key> key = {});

// A CRL (PEM) signed by `ca` that revokes these serial numbers, last updated `lastUpdate` from
// now (positive: not yet valid) and next updated `nextUpdate` from now (negative: expired).
std::string CrlPem(const Cert& ca, const std::vector<long>& revokedSerials,
                   std::chrono::seconds nextUpdate = std::chrono::hours(24),
                   std::chrono::seconds lastUpdate = -std::chrono::minutes(1));
// The serial number of a certificate.
long SerialOf(const Cert& cert);

// Concatenated PEM of the certificates in order.
std::string PemOf(const std::vector<const Cert*>& certs);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` (subdirectories created) and returns the absolute path.
  std::string Write(const std::string& name, std::string_view content) const;
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The PKI most tests need: a root with an intermediate, server and client leaves under the
// intermediate, a client leaf directly under the root, and an unrelated CA with its own client.
struct StandardPki {
  StandardPki();
  Cert root;
  Cert intermediate;
  Cert serverLeaf;     // CN "server.test", DNS server.test, serverAuth; issued by intermediate
  Cert clientLeaf;     // CN "hv01", DNS hv01.test, clientAuth; issued by intermediate
  Cert clientOfRoot;   // CN "hv02", clientAuth; issued by root
  Cert otherRoot;      // an unrelated CA
  Cert clientOfOther;  // CN "intruder", clientAuth; issued by otherRoot
};

}  // namespace testpki
