// Building the server TLS settings on OpenSSL from a loaded TlsServer record.
#include "tls/settings.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>

#include "envs/envs.hpp"
#include "paths/paths.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/types.hpp"
#include "tls/consts.hpp"
#include "tls/internal.hpp"

namespace tarvex {

namespace detail {

namespace {

using StatePtr = std::shared_ptr<CtxState>;

void FreeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<StatePtr*>(ptr);
}

// Our own index: index 0 ("app data") belongs to whoever wraps the context.
int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeState);
  return index;
}

// The TLS 1.3 signature schemes a key can sign handshakes with.
std::vector<std::uint16_t> SchemesFor(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return {0x0804, 0x0805, 0x0806};      // rsa_pss_rsae_*
  if (EVP_PKEY_is_a(key, "RSA-PSS")) return {0x0809, 0x080a, 0x080b};  // rsa_pss_pss_*
  if (EVP_PKEY_is_a(key, "ED25519")) return {0x0807};
  if (EVP_PKEY_is_a(key, "ED448")) return {0x0808};
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
      std::string_view g(group, len);
      if (g == "prime256v1" || g == "P-256") return {0x0403};
      if (g == "secp384r1" || g == "P-384") return {0x0503};
      if (g == "secp521r1" || g == "P-521") return {0x0603};
    }
  }
  ERR_clear_error();
  return {};
}

bool FitsName(X509* leaf, const char* serverName) {
  if (serverName == nullptr || *serverName == '\0') return true;
  int ok = X509_check_host(
      leaf, serverName, 0,
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  return ok == 1;
}

// Per handshake: the first entry whose leaf fits the requested server name and whose key can
// sign with one of the client's signature schemes, else the first entry.
int SelectCertificate(SSL* ssl, void*) {
  const CtxState* state = StateOf(SSL_get_SSL_CTX(ssl));
  if (state == nullptr || state->entries.empty()) return 0;
  std::vector<std::uint16_t> offered;
  int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char sig = 0, hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    offered.push_back(static_cast<std::uint16_t>((hash << 8) | sig));
  }
  const char* serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < state->entries.size(); ++i) {
    const auto& schemes = state->entrySchemes[i];
    bool signs = std::any_of(schemes.begin(), schemes.end(), [&](std::uint16_t s) {
      return std::find(offered.begin(), offered.end(), s) != offered.end();
    });
    if (signs && FitsName(state->entries[i].leaf.get(), serverName)) {
      chosen = i;
      break;
    }
  }
  const CertEntry& entry = state->entries[chosen];
  // The leaf goes first on the wire; the pair's other certificates follow in file order.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& cert : entry.chain) {
    if (cert != entry.leaf) sk_X509_push(chain, cert.get());
  }
  int ok = SSL_use_cert_and_key(ssl, entry.leaf.get(), entry.key.get(), chain, 1);
  sk_X509_free(chain);  // borrowed: the connection took its own references
  if (ok != 1) {
    SetHandshakeError(ssl,
                      OpenSslError(strfmt::Sprintf("tls: cannot use certificate pair %d", chosen)));
    return 0;
  }
  return 1;
}

void WriteKeyLog(const SSL* ssl, const char* line) {
  const CtxState* state = StateOf(SSL_get_SSL_CTX(ssl));
  if (state != nullptr && state->keylog) state->keylog->WriteLine(line);
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

errors::Status SetRootStore(SSL_CTX* ctx, const CertPool& roots) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return std::unexpected(OpenSslError("tls: cannot create the root pool"));
  for (const auto& root : roots) {
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) ERR_clear_error();  // a duplicate
  }
  SSL_CTX_set_cert_store(ctx, store.release());
  return {};
}

errors::Status SetClientCaNames(SSL_CTX* ctx, const CertPool& cas) {
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (names == nullptr) return std::unexpected(OpenSslError("tls: cannot list the client CAs"));
  for (const auto& ca : cas) {
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()));
    if (name == nullptr || sk_X509_NAME_push(names, name) == 0) {
      X509_NAME_free(name);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return std::unexpected(OpenSslError("tls: cannot list the client CAs"));
    }
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  return {};
}

}  // namespace

bool AttachState(SSL_CTX* ctx, std::shared_ptr<CtxState> state) {
  auto* holder = new StatePtr(std::move(state));
  if (SSL_CTX_set_ex_data(ctx, StateIndex(), holder) != 1) {
    delete holder;
    return false;
  }
  return true;
}

const CtxState* StateOf(const SSL_CTX* ctx) {
  if (ctx == nullptr) return nullptr;
  auto* holder = static_cast<StatePtr*>(SSL_CTX_get_ex_data(ctx, StateIndex()));
  return holder != nullptr ? holder->get() : nullptr;
}

}  // namespace detail

ServerTlsSettings::ServerTlsSettings(SSL_CTX* ctx, std::shared_ptr<detail::CtxState> state)
    : ctx_(ctx), state_(std::move(state)) {}

ServerTlsSettings::~ServerTlsSettings() {
  if (state_->keylog) state_->keylog->Close();
  SSL_CTX_free(ctx_);
}

const std::string& ServerTlsSettings::ServerName() const {
  return state_->serverName;
}
ClientAuthType ServerTlsSettings::ClientAuth() const {
  return state_->policy;
}
const CertPool& ServerTlsSettings::RootCAs() const {
  return state_->roots;
}
const CertPool& ServerTlsSettings::ClientCAs() const {
  return state_->clientCas;
}
std::size_t ServerTlsSettings::CertificateCount() const {
  return state_->entries.size();
}
std::vector<X509Ptr> ServerTlsSettings::Leaves() const {
  std::vector<X509Ptr> out;
  for (const auto& entry : state_->entries) out.push_back(entry.leaf);
  return out;
}

errors::Result<std::shared_ptr<ServerTlsSettings>> TlsCommon::ToTlsConfig() {
  // A key log left open by an earlier build of this record is closed, in use or not.
  if (auto previous = keylogBuf.lock()) previous->Close();
  keylogBuf.reset();
  roots.clear();
  intermediates.clear();

  auto certs = getCerts();
  if (!certs) return std::unexpected(certs.error());
  rootsSingle = std::move(certs->roots);
  intermediatesSingle = std::move(certs->intermediates);
  if (!CACerts.empty()) {
    auto cas = parseCaPems(CACerts);
    if (!cas) return std::unexpected(cas.error());
    intermediatesSingle.insert(intermediatesSingle.end(), cas->intermediates.begin(),
                               cas->intermediates.end());
    rootsSingle.insert(rootsSingle.end(), cas->roots.begin(), cas->roots.end());
  }
  // The system store only when no self-signed CA occurs in any pair file or CA bundle.
  if (!rootsSingle.empty()) {
    roots = rootsSingle;
  } else {
    auto system = detail::SystemRoots();
    if (!system) return std::unexpected(system.error());
    roots = std::move(*system);
  }
  intermediates = intermediatesSingle;

  auto state = std::make_shared<detail::CtxState>();
  state->entries = std::move(certs->entries);
  for (const auto& entry : state->entries) {
    state->entrySchemes.push_back(detail::SchemesFor(entry.key.get()));
  }
  state->roots = roots;

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return std::unexpected(OpenSslError("tls: cannot create the TLS settings"));
  // Owned by the settings from here on, so every way out below frees it.
  std::shared_ptr<ServerTlsSettings> settings(new ServerTlsSettings(ctx, state));
  if (!detail::AttachState(ctx, state) || SSL_CTX_set_min_proto_version(ctx, tlsVer) != 1) {
    return std::unexpected(OpenSslError("tls: cannot create the TLS settings"));
  }
  // Send exactly the pair's certificates; never complete a chain from the root pool.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_cert_cb(ctx, detail::SelectCertificate, nullptr);
  if (auto st = detail::SetRootStore(ctx, roots); !st) return std::unexpected(st.error());

  if (envs::HasEnv("SSLKEYLOGFILE")) {
    const char* value = std::getenv("SSLKEYLOGFILE");
    std::string path = value != nullptr ? value : "";
    if (auto st = paths::RealPath(path); !st) return std::unexpected(st.error());
    auto keylog = KeyLog::Open(path);
    if (!keylog) return std::unexpected(keylog.error());
    state->keylog = *keylog;
    keylogBuf = *keylog;
    SSL_CTX_set_keylog_callback(ctx, detail::WriteKeyLog);
  }
  return settings;
}

errors::Result<std::shared_ptr<ServerTlsSettings>> TlsServer::ToTlsConfig() {
  auto settings = TlsCommon::ToTlsConfig();
  if (!settings) return settings;
  SSL_CTX* ctx = (*settings)->native();
  detail::CtxState& state = *(*settings)->state_;

  if (ServerCertName) {
    state.serverName = *ServerCertName;
  } else {
    auto fqdn = GetFqdn();
    if (!fqdn) return std::unexpected(fqdn.error());
    state.serverName = *fqdn;
  }

  state.clientCas = clientRoots ? *clientRoots : state.roots;
  if (auto st = detail::SetClientCaNames(ctx, state.clientCas); !st) {
    return std::unexpected(st.error());
  }

  std::string policy = AuthEnforce.value_or(std::string(DefaultAuthPolicy));
  auto mode = ParseClientAuthType(policy);
  if (!mode) {
    return errors::Fail(strfmt::Sprintf("tls: unknown client authentication policy %q", policy));
  }
  state.policy = *mode;

  state.hookOpts = clientAuthOpts;
  // With no client CA bundle the hook has no roots of its own; it must not accept unverified
  // clients, so it verifies against the client CA pool these settings name.
  if (!state.hookOpts.Roots) state.hookOpts.Roots = state.clientCas;

  // Both checks, the verifying policies' and the hook's, see the same CRLs.
  auto clientCaStore = TrustStore::From(state.clientCas, state.hookOpts.Crls);
  if (!clientCaStore) return errors::Fail("tls: cannot create the client CA pool");
  state.clientCaStore = *clientCaStore;
  const bool sameRoots = SameDistinctCertificates(*state.hookOpts.Roots, state.clientCas);
  if (sameRoots) {
    state.hookRootStore = *clientCaStore;
  } else {
    auto hookStore = TrustStore::From(*state.hookOpts.Roots, state.hookOpts.Crls);
    if (!hookStore) return errors::Fail("tls: cannot create the client CA pool");
    state.hookRootStore = *hookStore;
  }
  const auto& usages = state.hookOpts.KeyUsages;
  state.hookRepeatsCheck =
      sameRoots && std::find(usages.begin(), usages.end(), ExtKeyUsage::ClientAuth) != usages.end();

  // A client without a certificate fails at the TLS layer under every policy that requests one:
  // under "RequireAny..." and "RequireAndVerify..." as the TLS layer's refusal, under
  // "RequestClientCert" and "VerifyClientCertIfGiven" as the hook's (ErrNoCert).
  int verify = *mode == ClientAuthType::NoClientCert
                   ? SSL_VERIFY_NONE
                   : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, verify, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, detail::VerifyClientCallback, nullptr);
  SSL_CTX_set_info_callback(ctx, detail::HandshakeInfoCallback);

  // Resumption under a verifying mode needs a session context. Tickets stay on: one per
  // connection, not the library's two, since an agent sends one document per connection.
  static constexpr unsigned char kSessionContext[] = "tarvex";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_set_num_tickets(ctx, 1) != 1) {
    return std::unexpected(OpenSslError("tls: cannot set the number of session tickets"));
  }
  // The ticket names a session the server keeps (a TLS 1.3 "stateful" ticket) instead of
  // carrying the session encrypted. For an encrypted ticket the library encodes the session,
  // decodes it again and encodes the copy, and decoding the client certificate's key again costs
  // about a sixth of a whole handshake. The server's cache holds the latest sessions, each with
  // its client certificate, so a resumed session still carries the certificates first accepted.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SessionTickets.value_or(true)) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, detail::kSessionCacheSize);
    return settings;
  }
  // No tickets: agents never resume, so the ticket and the cached session each handshake would
  // leave are work for nothing, and one way past a fresh CRL less.
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) {
    return std::unexpected(OpenSslError("tls: cannot set the number of session tickets"));
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return settings;
}

}  // namespace tarvex
