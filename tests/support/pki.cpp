/*
 * Makes keys, certificates and CRLs in memory with the OpenSSL library, and temporary directories
 * to write them to. A CertProfile describes a certificate, and Issue turns it into a signed Cert
 * that carries its private key, so that the Cert can in turn sign further certificates or a CRL.
 * Keys and certificates are held by shared pointers: copies of a Key or Cert refer to the same
 * OpenSSL object. Issuers must therefore exist before what they sign, but need not outlive it. A
 * step that fails its Check prints the reason and aborts, so callers get no error to handle.
 */
#include "support/pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "tls/x509.hpp"

namespace testpki {

namespace {

// The reason for a failed library call sits in OpenSSL's error queue, so that is printed before
// aborting.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Unlike assert, this evaluates its condition in every build, so calls with side effects can stand
// inside it.
void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Runs an OpenSSL PEM writer against a memory BIO and returns what it wrote. The writer must
// return 1 for success; other values abort with what as the label.
template <class Write>
std::string ToMemory(Write&& write, const char* what) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()) == 1, what);
  // The pointer obtained here belongs to the BIO and its text has no terminating zero, so the
  // bytes are copied by length before the BIO is freed.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// For a.test and b.test with the prefix DNS: this gives DNS:a.test,DNS:b.test, the list form that
// OpenSSL's extension parser reads. An item must not contain a comma, which would split it.
std::string Join(const std::vector<std::string>& items, const std::string& prefix) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += prefix + item;
  }
  return out;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context supplies the certificates that values such as hash and keyid are computed
// from.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

Key Key::Generate(KeyType type) {
  EVP_PKEY* raw = nullptr;
  switch (type) {
    case KeyType::EcP256:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::EcP384:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::Rsa2048:
      // The function is variadic and reads the RSA size as a size_t; a plain int would have the
      // wrong width, hence the cast.
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
      break;
    case KeyType::Ed25519:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  // Also catches a type outside the enumeration, which leaves raw null.
  Check(raw != nullptr, "key generation");
  Key key;
  key.key_ = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  key.type_ = type;
  return key;
}

std::string Key::Pkcs8Pem() const {
  return ToMemory(
      [&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "PKCS #8 encoding");
}

// The traditional encoder picks its format by key type, and only RSA yields PKCS #1, so other keys
// are turned away first.
std::string Key::Pkcs1Pem() const {
  Check(type_ == KeyType::Rsa2048, "PKCS #1 needs an RSA key");
  return ToMemory(
      [&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
      },
      "PKCS #1 encoding");
}

// The same encoder yields SEC 1 for EC keys of either curve.
std::string Key::Sec1Pem() const {
  Check(type_ == KeyType::EcP256 || type_ == KeyType::EcP384, "SEC 1 needs an EC key");
  return ToMemory(
      [&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
      },
      "SEC 1 encoding");
}

// Handing over the passphrase with its length keeps OpenSSL from prompting for one on the
// terminal.
std::string Key::EncryptedPkcs8Pem(const std::string& passphrase) const {
  return ToMemory(
      [&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, get(), EVP_aes_256_cbc(), passphrase.data(),
                                             static_cast<int>(passphrase.size()), nullptr, nullptr);
      },
      "encrypted PKCS #8 encoding");
}

// This only describes a CA; what makes the certificate self-signed is calling Issue without an
// issuer.
CertProfile CertProfile::Root(std::string cn) {
  CertProfile s;
  s.commonName = std::move(cn);
  s.isCa = true;
  return s;
}

// An unset pathLen sets no limit on the CAs below; 0 lets this one issue leaves only.
CertProfile CertProfile::Intermediate(std::string cn, std::optional<int> pathLen) {
  CertProfile s = Root(std::move(cn));
  s.pathLen = pathLen;
  return s;
}

// With an empty dns list Issue adds no subjectAltName, leaving the common name alone.
CertProfile CertProfile::ServerLeaf(std::string cn, std::vector<std::string> dns) {
  CertProfile s;
  s.commonName = std::move(cn);
  s.dnsNames = std::move(dns);
  s.extKeyUsages = {"serverAuth"};
  return s;
}

CertProfile CertProfile::ClientLeaf(std::string cn, std::vector<std::string> dns) {
  CertProfile s;
  s.commonName = std::move(cn);
  s.dnsNames = std::move(dns);
  s.extKeyUsages = {"clientAuth"};
  return s;
}

std::string Cert::Pem() const {
  return ToMemory([&](BIO* b) { return PEM_write_bio_X509(b, get()); }, "certificate PEM");
}

// Given a null pointer, i2d_X509 allocates the buffer itself, which must go back through
// OPENSSL_free.
std::string Cert::Der() const {
  unsigned char* der = nullptr;
  int len = i2d_X509(get(), &der);
  Check(len > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Builds, extends and signs one certificate; a null issuer makes it self-signed. Passing a key
// reuses it, for example to give two certificates the same key, and the profile's keyType is then
// ignored.
Cert Issue(const CertProfile& profile, const Cert* issuer, std::optional<Key> key) {
  Cert out;
  out.key_ = key ? *key : Key::Generate(profile.keyType);
  X509* x = X509_new();
  Check(x != nullptr, "X509_new");
  // From here out owns the certificate, and x is just a short name for it.
  out.cert_ = std::shared_ptr<X509>(x, X509_free);
  Check(X509_set_version(x, X509_VERSION_3) == 1, "X509_set_version");

  // A serial of 0 in the profile asks for a random one.
  std::int64_t serial = profile.serial;
  if (serial == 0) {
    Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
    // Clearing the top bit keeps the number positive and setting the lowest keeps it from being
    // zero: random bits of all zeros give 1, all ones give 0x7FFFFFFFFFFFFFFF.
    serial = (serial & 0x7FFFFFFFFFFFFFFF) | 1;
  }
  Check(ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial) == 1, "serial");
  // Both limits are offsets in seconds from now, so a negative one lies in the past: a notAfter of
  // -60 gives a certificate that expired a minute ago.
  Check(X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(profile.notBefore.count())) !=
            nullptr,
        "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(profile.notAfter.count())) !=
            nullptr,
        "notAfter");

  // This is the certificate's own name object, so the entries added below go straight into it.
  X509_NAME* name = X509_get_subject_name(x);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("tarvex tests"), -1, -1,
                                   0) == 1,
        "subject O");
  if (!profile.commonName.empty()) {
    Check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0) == 1,
          "subject CN");
  }
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied as the issuer name.
  const Cert& signer = issuer != nullptr ? *issuer : out;
  Check(X509_set_issuer_name(x, X509_get_subject_name(signer.get())) == 1, "issuer");
  // The key must be in place before the extensions, because the subject key identifier is a hash
  // of it.
  Check(X509_set_pubkey(x, out.key_.get()) == 1, "X509_set_pubkey");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer.get(), x, nullptr, nullptr, 0);
  if (!profile.omitBasicConstraints) {
    std::string bc = profile.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE";
    if (profile.isCa && profile.pathLen) bc += ",pathlen:" + std::to_string(*profile.pathLen);
    AddExtension(x, &ctx, NID_basic_constraints, bc);
  }
  AddExtension(x, &ctx, NID_key_usage,
               profile.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier and fails if the issuer has none. A self-signed
  // certificate goes without this link.
  if (issuer != nullptr) AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!profile.extKeyUsages.empty()) {
    AddExtension(x, &ctx, NID_ext_key_usage, Join(profile.extKeyUsages, ""));
  }
  if (!profile.dnsNames.empty()) {
    AddExtension(x, &ctx, NID_subject_alt_name, Join(profile.dnsNames, "DNS:"));
  }
  // Permitted test and excluded bad.test give critical,permitted;DNS:test,excluded;DNS:bad.test.
  if (!profile.permittedDns.empty() || !profile.excludedDns.empty()) {
    std::string nc = "critical";
    for (const auto& d : profile.permittedDns) nc += ",permitted;DNS:" + d;
    for (const auto& d : profile.excludedDns) nc += ",excluded;DNS:" + d;
    AddExtension(x, &ctx, NID_name_constraints, nc);
  }

  EVP_PKEY* signKey = signer.key().get();
  // EdDSA hashes the message itself and rejects a separate digest. The signer's key decides, not
  // the new one: a P-256 leaf under an Ed25519 CA is signed without a digest.
  bool noDigest = EVP_PKEY_is_a(signKey, "ED25519") || EVP_PKEY_is_a(signKey, "ED448");
  // Signing comes after the last extension because the signature covers them all. X509_sign
  // returns the signature's length, hence the test for more than zero.
  Check(X509_sign(x, signKey, noDigest ? nullptr : EVP_sha256()) > 0, "X509_sign");
  // Tests share these objects between threads as they are, not through the certificate loader.
  tarvex::CacheExtensions(x);
  return out;
}

// Keeps the given order, so for a chain the leaf has to come first.
std::string PemOf(const std::vector<const Cert*>& certs) {
  std::string out;
  for (const Cert* c : certs) out += c->Pem();
  return out;
}

// Reads the first certificate in the text only, so a chain file gives its leaf. The key passed
// must be the one belonging to that certificate.
Cert Cert::FromPem(std::string_view certPem, std::string_view keyPem) {
  // These BIOs read the caller's memory in place and by length, so the views need no terminating
  // zero.
  std::unique_ptr<BIO, BioFree> cb(
      BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Check(cb != nullptr && kb != nullptr, "BIO_new_mem_buf");
  X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  Check(cert != nullptr, "reading a PEM certificate");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  Check(key != nullptr, "reading a PEM key");
  tarvex::CacheExtensions(cert);
  Cert out;
  out.cert_ = std::shared_ptr<X509>(cert, X509_free);
  out.key_.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  out.key_.type_ = EVP_PKEY_is_a(key, "RSA") ? KeyType::Rsa2048 : KeyType::EcP256;
  return out;
}

// Both times are offsets from now; a negative nextUpdate gives a CRL that has already expired. An
// empty serial list gives a valid CRL that revokes nothing.
std::string CrlPem(const Cert& ca, const std::vector<long>& revokedSerials,
                   std::chrono::seconds nextUpdate, std::chrono::seconds lastUpdate) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  Check(crl != nullptr, "X509_CRL_new");
  Check(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1, "X509_CRL_set_version");
  Check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())) == 1,
        "X509_CRL_set_issuer_name");
  const std::time_t now = std::time(nullptr);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(
      ASN1_TIME_set(nullptr, now + lastUpdate.count()), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
      ASN1_TIME_set(nullptr, now + nextUpdate.count()), ASN1_TIME_free);
  Check(last && next, "ASN1_TIME_set");
  Check(X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1, "X509_CRL_set1_lastUpdate");
  Check(X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1, "X509_CRL_set1_nextUpdate");
  for (long serial : revokedSerials) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    // The revocation date is the CRL's lastUpdate. Once added, the entry belongs to the CRL, while
    // the serial was copied into it, so only number is freed below.
    Check(entry != nullptr && number != nullptr && ASN1_INTEGER_set(number, serial) == 1 &&
              X509_REVOKED_set_serialNumber(entry, number) == 1 &&
              X509_REVOKED_set_revocationDate(entry, last.get()) == 1 &&
              X509_CRL_add0_revoked(crl.get(), entry) == 1,
          "adding a revoked serial");
    ASN1_INTEGER_free(number);
  }
  // Orders the entries by serial; this has to happen before signing, which covers their order.
  Check(X509_CRL_sort(crl.get()) == 1, "X509_CRL_sort");
  // The digest is fixed here, so the CA's key must be RSA or EC; an Ed25519 key would abort.
  Check(X509_CRL_sign(crl.get(), ca.key().get(), EVP_sha256()) > 0, "X509_CRL_sign");
  return ToMemory([&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl.get()); }, "CRL encoding");
}

// Fits the revokedSerials of CrlPem. Where long has 64 bits, the random serials of Issue fit, as
// they stay below 2^63; a larger serial would come back as -1.
long SerialOf(const Cert& cert) {
  return ASN1_INTEGER_get(X509_get0_serialNumber(cert.get()));
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and is taken as
  // the path only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The name may contain subdirectories, which are created as needed; an existing file is replaced.
std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails only then, as on a
  // full disk.
  f.close();
  Check(static_cast<bool>(f), "writing a test file");
  return p.string();
}

// Members are initialised in the order of their declaration, so each issuer must be declared
// before what it signs. The last two form a separate hierarchy, whose client does not chain to
// root.
StandardPki::StandardPki()
    : root(Issue(CertProfile::Root("Test Root CA"))),
      intermediate(Issue(CertProfile::Intermediate("Test Intermediate CA"), &root)),
      serverLeaf(Issue(CertProfile::ServerLeaf("server.test", {"server.test"}), &intermediate)),
      clientLeaf(Issue(CertProfile::ClientLeaf("hv01", {"hv01.test"}), &intermediate)),
      clientOfRoot(Issue(CertProfile::ClientLeaf("hv02"), &root)),
      otherRoot(Issue(CertProfile::Root("Unrelated Root CA"))),
      clientOfOther(Issue(CertProfile::ClientLeaf("intruder"), &otherRoot)) {}

}  // namespace testpki
