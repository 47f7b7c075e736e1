// Shared between the TLS settings and the client-certificate hook; not for other packages.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "tls/config.hpp"
#include "tls/keylog.hpp"
#include "tls/settings.hpp"

namespace tarvex::detail {

// Sessions the server keeps for resumption, the latest first; each holds its client
// certificates (about 12 KiB in all), so the cache stays small: agents send one document per
// connection and seldom resume. Every new session pushes out the oldest, and freeing one that
// has gone cold in the processor's caches costs more than the whole cache is worth: 64 sessions
// (under 1 MiB) took about 4% less CPU per connection than 256.
inline constexpr long kSessionCacheSize = 64;

// Everything the callbacks of one SSL_CTX read. The SSL_CTX owns a reference (ex_data), so it
// lives as long as any connection made from it; it is not changed once the settings are built.
struct CtxState {
  std::vector<CertEntry> entries;
  // Per entry, the TLS 1.3 signature schemes its key can sign with.
  std::vector<std::vector<std::uint16_t>> entrySchemes;
  CertPool roots;
  CertPool clientCas;
  ClientAuthType policy = ClientAuthType::NoClientCert;
  // The hook's options; with no client CA bundle its roots are the settings' client CA pool.
  ClientAuthOpts hookOpts;
  // Built with the settings, shared by every handshake: the client CA pool as a store, and the
  // hook's roots (the same store when the pools hold the same certificates).
  std::optional<TrustStore> clientCaStore;
  std::optional<TrustStore> hookRootStore;
  // The hook's roots are the client CA pool and client authentication is among its usages: a
  // hook that verifies with the same intermediates as the verifying policies' check before it
  // reaches the same verdict, so it relies on that check instead of repeating it.
  bool hookRepeatsCheck = false;
  std::string serverName;
  std::shared_ptr<KeyLog> keylog;
};

// Attaches `state` to `ctx`; the context keeps it alive.
bool AttachState(SSL_CTX* ctx, std::shared_ptr<CtxState> state);
const CtxState* StateOf(const SSL_CTX* ctx);

// Records why the handshake on `ssl` failed; the first reason recorded stays.
void SetHandshakeError(const SSL* ssl, const errors::Error& err);
// Records what the revocation check refused; the first one recorded stays.
void SetRevocationRefusal(const SSL* ssl, const RevocationRefusal& refusal);

// The system trust store as a pool.
errors::Result<CertPool> SystemRoots();

// The hook's decision on presented certificates (leaf first), already parsed, with its roots
// as a store built beforehand (`roots`) or, when none is given, from its options. A refusal of
// the revocation check fills `failure` when given.
errors::Status VerifyClientCertificates(const ClientAuthOpts& opts,
                                        const std::vector<X509Ptr>& presented,
                                        const TrustStore* roots = nullptr,
                                        ChainFailure* failure = nullptr);

// The error value for a refusal of the revocation check, and the record the service logs.
errors::Error RevocationError(const ChainFailure& failure);
RevocationRefusal RefusalOf(const ChainFailure& failure);

// Installed on the SSL_CTX by TlsServer::ToTlsConfig: the verification that replaces OpenSSL's
// own (the verifying policies' check, then the hook), and the watcher that names a missing
// client certificate as ErrNoCert under the policies whose hook would have refused it.
int VerifyClientCallback(X509_STORE_CTX* xctx, void* arg);
void HandshakeInfoCallback(const SSL* ssl, int where, int ret);

}  // namespace tarvex::detail
