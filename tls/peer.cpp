// What the connection handler reads from the client certificate after the handshake.
#include <openssl/x509v3.h>

#include "tls/settings.hpp"

namespace tarvex {

namespace {

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int len = ASN1_STRING_to_UTF8(&out, s);
  // A negative length means the conversion failed and there is no buffer to free; callers then see
  // an empty string.
  if (len < 0) return {};
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return text;
}

}  // namespace

std::vector<X509Ptr> PeerCertificates(const SSL* ssl) {
  std::vector<X509Ptr> out;
  if (ssl == nullptr) return out;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return out;
  out.push_back(ShareX509(leaf));
  // On the server side this list leaves the leaf out; a resumed session has none.
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  // The count of a null stack is -1, so a missing list skips the loop.
  for (int i = 0; i < sk_X509_num(rest); ++i) {
    X509* cert = sk_X509_value(rest, i);
    // On a client connection the list starts with the leaf itself; comparing pointers keeps it
    // from appearing twice.
    if (cert != leaf) out.push_back(ShareX509(cert));
  }
  return out;
}

std::string SubjectCommonName(X509* cert) {
  if (cert == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  // Each search resumes after the previous hit, so the last common name wins: a subject with CN=a
  // then CN=b gives "b".
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Without the extension `sans` is null: the loop does not run and the free below accepts it.
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_STRING* s = gn->d.dNSName;
    // The bytes are copied by length, so an embedded zero byte stays in the name instead of
    // cutting it short.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

}  // namespace tarvex
