// Loading the server's certificate pairs, and the system trust store for the root pool.
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "paths/paths.hpp"
#include "tls/config.hpp"
#include "tls/errs.hpp"
#include "tls/internal.hpp"
#include "tls/pem.hpp"

namespace tarvex {

namespace {

constexpr std::size_t kMaxPemFileSize = std::size_t{16} << 20;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Appends a file named by a configured path, resolved the way every loader resolves paths.
errors::Status AppendFile(std::string path, std::string& buffer) {
  if (auto st = paths::RealPath(path); !st) return st;
  auto content = ReadWholeFile(path, kMaxPemFileSize);
  if (!content) return std::unexpected(content.error());
  buffer += *content;
  return {};
}

// Every parsable certificate of a PEM file; unparsable ones are skipped as in any trust store.
void AppendTrustFile(const std::string& path, CertPool& pool) {
  auto content = ReadWholeFile(path, kMaxPemFileSize);
  if (!content) return;
  for (const PemBlock& block : DecodePem(*content)) {
    if (block.type != "CERTIFICATE") continue;
    if (auto cert = ParseCertificate(block.bytes)) pool.push_back(*cert);
  }
}

const char* EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

errors::Status AppendCertPair(std::string_view pem, LoadedCerts& out) {
  CertEntry entry;
  for (const PemBlock& block : DecodePem(pem)) {
    std::string type = Upper(block.type);
    std::optional<KeyEncoding> keyEncoding;
    if (type == "CERTIFICATE") {
      auto cert = ParseCertificate(block.bytes);
      if (!cert) return std::unexpected(cert.error());
      entry.chain.push_back(*cert);
      if (SortByKind(*cert, out.roots, out.intermediates) == CertKind::Leaf) entry.leaf = *cert;
    } else if (type == "PRIVATE KEY") {
      keyEncoding = KeyEncoding::Pkcs8;
    } else if (type == "EC PRIVATE KEY") {
      keyEncoding = KeyEncoding::Sec1;
    } else if (type == "RSA PRIVATE KEY") {
      keyEncoding = KeyEncoding::Pkcs1;
    }
    if (keyEncoding) {
      auto key = ParsePrivateKey(block.bytes, *keyEncoding);
      if (!key) return std::unexpected(key.error());
      entry.key = *key;
    }
  }
  if (entry.leaf && entry.key) out.entries.push_back(std::move(entry));
  return {};
}

errors::Result<LoadedCerts> TlsCommon::getCerts() const {
  LoadedCerts out;
  for (const TlsCertPair& pair : Certs.value_or(std::vector<TlsCertPair>{})) {
    std::string buffer;
    if (auto st = AppendFile(pair.Certificate, buffer); !st) return std::unexpected(st.error());
    // A certificate file without a final line feed must not run into the key file's first line.
    buffer += '\n';
    if (pair.Key && !pair.Key->empty()) {
      if (auto st = AppendFile(*pair.Key, buffer); !st) return std::unexpected(st.error());
    }

    if (auto st = AppendCertPair(buffer, out); !st) return std::unexpected(st.error());
  }
  if (out.entries.empty()) return std::unexpected(ErrNoCert);
  return out;
}

errors::Result<CertPool> detail::SystemRoots() {
  CertPool pool;
  const std::string file = EnvOr("SSL_CERT_FILE", X509_get_default_cert_file());
  AppendTrustFile(file, pool);
  if (!pool.empty()) return pool;
  // No bundle file: every file of the certificate directories (a colon-separated list).
  std::string dirs = EnvOr("SSL_CERT_DIR", X509_get_default_cert_dir());
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::error_code ec;
    std::filesystem::directory_iterator it(dirs.substr(start, end - start), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code statEc;
      if (it->is_regular_file(statEc)) AppendTrustFile(it->path().string(), pool);
    }
    start = end + 1;
  }
  if (pool.empty()) {
    return errors::Fail("x509: failed to load the system trust store: no certificates in " + file +
                        " or " + dirs);
  }
  return pool;
}

}  // namespace tarvex
