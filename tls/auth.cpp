// Client certificate authentication: the hook, the verifying policies' own check, and the
// handshake error they leave on the connection.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/config.hpp"
#include "tls/crl.hpp"
#include "tls/errs.hpp"
#include "tls/internal.hpp"
#include "tls/settings.hpp"

namespace tarvex {

namespace detail {

namespace {

void FreeError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<errors::Error*>(ptr);
}
void FreeRefusal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<RevocationRefusal*>(ptr);
}

// Our own indexes: index 0 ("app data") belongs to whoever wraps the connection.
int ErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeError);
  return index;
}
int RefusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRefusal);
  return index;
}

bool VerifyingPolicy(ClientAuthType p) {
  return p == ClientAuthType::VerifyClientCertIfGiven ||
         p == ClientAuthType::RequireAndVerifyClientCert;
}

}  // namespace

void SetHandshakeError(const SSL* ssl, const errors::Error& err) {
  SSL* s = const_cast<SSL*>(ssl);  // ex_data is per connection, written only by its handshake
  if (SSL_get_ex_data(s, ErrorIndex()) != nullptr) return;
  SSL_set_ex_data(s, ErrorIndex(), new errors::Error(err));
}

void SetRevocationRefusal(const SSL* ssl, const RevocationRefusal& refusal) {
  SSL* s = const_cast<SSL*>(ssl);  // as above
  if (SSL_get_ex_data(s, RefusalIndex()) != nullptr) return;
  SSL_set_ex_data(s, RefusalIndex(), new RevocationRefusal(refusal));
}

errors::Error RevocationError(const ChainFailure& failure) {
  switch (failure.code) {
    case X509_V_ERR_CERT_REVOKED:
      return ErrCertRevoked;
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return ErrCrlExpired;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return ErrNoCrl;
    default:
      return errors::Error(std::string("tls: the revocation check failed: ") +
                           X509_verify_cert_error_string(failure.code));
  }
}

RevocationRefusal RefusalOf(const ChainFailure& failure) {
  RevocationRefusal r;
  switch (failure.code) {
    case X509_V_ERR_CERT_REVOKED:
      r.kind = RevocationRefusal::Kind::Revoked;
      break;
    case X509_V_ERR_CRL_HAS_EXPIRED:
      r.kind = RevocationRefusal::Kind::CrlExpired;
      break;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      r.kind = RevocationRefusal::Kind::NoCrl;
      break;
    default:
      r.kind = RevocationRefusal::Kind::CrlUnusable;
      break;
  }
  r.depth = failure.depth;
  r.reason = X509_verify_cert_error_string(failure.code);
  if (failure.cert) {
    r.subject = NameText(X509_get_subject_name(failure.cert.get()));
    r.serial = SerialText(failure.cert.get());
    r.issuer = NameText(X509_get_issuer_name(failure.cert.get()));
  }
  if (failure.crl) {
    r.issuer = CrlIssuerText(failure.crl.get());
    r.nextUpdate = NextUpdate(failure.crl.get());
  }
  return r;
}

// The intermediates the hook verifies with: its own pool, then the presented certificates that
// are intermediates. ErrNoCert when the client sent no leaf first.
errors::Result<CertPool> HookIntermediates(const ClientAuthOpts& opts,
                                           const std::vector<X509Ptr>& presented) {
  if (presented.empty() || Classify(presented.front().get()) != CertKind::Leaf) {
    return std::unexpected(ErrNoCert);
  }
  // A copy, so that what the client presents never reaches the shared pool.
  CertPool intermediates = opts.Intermediates.value_or(CertPool{});
  for (std::size_t i = 1; i < presented.size(); ++i) {
    // A presented root is ignored: a client cannot bring its own trust anchor.
    if (Classify(presented[i].get()) != CertKind::Intermediate) continue;
    intermediates.push_back(presented[i]);
  }
  return intermediates;
}

// ErrNoValidCert for any failure but the revocation check's, which says what it refused.
errors::Status VerifyHookChain(const ClientAuthOpts& opts, X509* leaf,
                               const CertPool& intermediates, const TrustStore* roots,
                               ChainFailure* failure) {
  ChainFailure why;
  errors::Status verified;
  if (roots != nullptr) {
    verified = VerifyChain(leaf, intermediates, *roots, opts.KeyUsages, &why);
  } else {
    auto store = TrustStore::From(opts.Roots.value_or(CertPool{}), opts.Crls);
    if (!store) return std::unexpected(ErrNoValidCert);
    verified = VerifyChain(leaf, intermediates, *store, opts.KeyUsages, &why);
  }
  if (verified) return {};
  if (IsRevocationFailure(why.code)) {
    if (failure != nullptr) *failure = why;
    return std::unexpected(RevocationError(why));
  }
  return std::unexpected(ErrNoValidCert);
}

errors::Status VerifyClientCertificates(const ClientAuthOpts& opts,
                                        const std::vector<X509Ptr>& presented,
                                        const TrustStore* roots, ChainFailure* failure) {
  auto intermediates = HookIntermediates(opts, presented);
  if (!intermediates) return std::unexpected(intermediates.error());
  return VerifyHookChain(opts, presented.front().get(), *intermediates, roots, failure);
}

int VerifyClientCallback(X509_STORE_CTX* xctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const CtxState* state = ssl != nullptr ? StateOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (state == nullptr || !state->clientCaStore || !state->hookRootStore) {
    X509_STORE_CTX_set_error(xctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // The client's list as sent: the leaf first, the rest in order.
  std::vector<X509Ptr> presented;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xctx);
  for (int i = 0; i < sk_X509_num(sent); ++i)
    presented.push_back(ShareX509(sk_X509_value(sent, i)));

  // The TLS layer's own check: the other presented certificates as intermediates, the client
  // CA pool as roots, client authentication as the only usage.
  std::optional<CertPool> checkedWith;
  if (VerifyingPolicy(state->policy) && !presented.empty()) {
    CertPool others(presented.begin() + 1, presented.end());
    ChainFailure why;
    auto verified = VerifyChain(presented.front().get(), others, *state->clientCaStore,
                                {ExtKeyUsage::ClientAuth}, &why);
    if (!verified) {
      if (IsRevocationFailure(why.code)) {
        SetRevocationRefusal(ssl, RefusalOf(why));
        SetHandshakeError(ssl, RevocationError(why));
      } else {
        SetHandshakeError(ssl, errors::Error("tls: failed to verify client certificate: " +
                                             verified.error().message()));
      }
      X509_STORE_CTX_set_error(xctx, why.code);  // the alert follows it: "certificate revoked"
      return 0;
    }
    checkedWith = std::move(others);
  }
  auto intermediates = HookIntermediates(state->hookOpts, presented);
  errors::Status hook;
  ChainFailure why;
  why.code = X509_V_ERR_CERT_REJECTED;  // sent as "bad certificate"
  if (!intermediates) {
    hook = std::unexpected(intermediates.error());
  } else if (!(checkedWith && state->hookRepeatsCheck &&
               SameDistinctCertificates(*checkedWith, *intermediates))) {
    hook = VerifyHookChain(state->hookOpts, presented.front().get(), *intermediates,
                           &*state->hookRootStore, &why);
  }
  if (!hook) {
    if (IsRevocationFailure(why.code)) SetRevocationRefusal(ssl, RefusalOf(why));
    SetHandshakeError(ssl, hook.error());
    X509_STORE_CTX_set_error(xctx, why.code);
    return 0;
  }
  X509_STORE_CTX_set_error(xctx, X509_V_OK);
  return 1;
}

void HandshakeInfoCallback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_WRITE_ALERT) != SSL_CB_WRITE_ALERT) return;
  if ((ret & 0xff) != SSL_AD_CERTIFICATE_REQUIRED) return;
  const CtxState* state = StateOf(SSL_get_SSL_CTX(ssl));
  // Under these two policies the TLS layer would let a client without a certificate through,
  // and the hook would refuse it: the refusal is the hook's.
  if (state != nullptr && (state->policy == ClientAuthType::RequestClientCert ||
                           state->policy == ClientAuthType::VerifyClientCertIfGiven)) {
    SetHandshakeError(ssl, ErrNoCert);
  }
}

}  // namespace detail

errors::Status TlsServer::authClientFunc(const std::vector<std::string>& rawCerts) const {
  std::vector<X509Ptr> presented;
  for (const std::string& der : rawCerts) {
    auto cert = ParseCertificate(der);
    if (!cert) return std::unexpected(cert.error());
    presented.push_back(*cert);
  }
  return detail::VerifyClientCertificates(clientAuthOpts, presented);
}

std::optional<RevocationRefusal> HandshakeRevocation(const SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  auto* r = static_cast<RevocationRefusal*>(SSL_get_ex_data(ssl, detail::RefusalIndex()));
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<errors::Error> HandshakeError(const SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  auto* err = static_cast<errors::Error*>(SSL_get_ex_data(ssl, detail::ErrorIndex()));
  if (err == nullptr) return std::nullopt;
  return *err;
}

}  // namespace tarvex
