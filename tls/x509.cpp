#include "tls/x509.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace tarvex {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// A stack that borrows its certificates: the caller's pool copy keeps them alive.
struct BorrowedStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

constexpr unsigned kClientAuth = 1u << 0;
constexpr unsigned kServerAuth = 1u << 1;
constexpr unsigned kMsSgc = 1u << 2;
constexpr unsigned kNsSgc = 1u << 3;
constexpr unsigned kAllUsages = kClientAuth | kServerAuth | kMsSgc | kNsSgc;

unsigned UsageBit(ExtKeyUsage u) {
  switch (u) {
    case ExtKeyUsage::ClientAuth:
      return kClientAuth;
    case ExtKeyUsage::ServerAuth:
      return kServerAuth;
    case ExtKeyUsage::MicrosoftServerGatedCrypto:
      return kMsSgc;
    case ExtKeyUsage::NetscapeServerGatedCrypto:
      return kNsSgc;
  }
  return 0;
}

// The listed usages one certificate allows.
unsigned AllowedUsages(X509* cert) {
  int crit = -1;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    // -1: no extension at all. Otherwise it is there but broken or repeated: it allows nothing.
    return crit == -1 ? kAllUsages : 0;
  }
  unsigned mask = 0;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))) {
      case NID_anyExtendedKeyUsage:
        mask = kAllUsages;
        break;
      case NID_client_auth:
        mask |= kClientAuth;
        break;
      case NID_server_auth:
        mask |= kServerAuth;
        break;
      case NID_ms_sgc:
        mask |= kMsSgc;
        break;
      case NID_ns_sgc:
        mask |= kNsSgc;
        break;
      default:
        break;
    }
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return mask;
}

std::string_view NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return {reinterpret_cast<const char*>(der), len};
}

// Called by the library at each verdict; a failure ends the verification, and the CRL the
// library was using then is kept for the caller's report.
int KeepFailedCrl(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* why = static_cast<ChainFailure*>(X509_STORE_CTX_get_app_data(ctx));
  X509_CRL* crl = X509_STORE_CTX_get0_current_crl(ctx);
  if (why != nullptr && crl != nullptr && !why->crl) {
    X509_CRL_up_ref(crl);
    why->crl = X509CrlPtr(crl, X509_CRL_free);
  }
  return 0;
}

void FreeKnownCrls(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<SignedCrl>*>(ptr);
}

int CrlIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKnownCrls);
  return index;
}

// The library's own check of a CRL, as a context made without our override has it.
X509_STORE_CTX_check_crl_fn LibraryCheckCrl() {
  static const X509_STORE_CTX_check_crl_fn fn = [] {
    X509_STORE_CTX_check_crl_fn found = nullptr;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (store != nullptr && ctx != nullptr && X509_STORE_CTX_init(ctx, store, nullptr, nullptr)) {
      found = X509_STORE_CTX_get_check_crl(ctx);
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    return found;
  }();
  return fn;
}

// Reports a failure the way the library does: the verify callback decides whether to go on.
int CrlFailure(X509_STORE_CTX* ctx, int code) {
  X509_STORE_CTX_set_error(ctx, code);
  X509_STORE_CTX_verify_cb cb = X509_STORE_CTX_get_verify_cb(ctx);
  return cb != nullptr ? cb(0, ctx) : 0;
}

// The library's check of a CRL verifies its signature on every use, hashing the whole list: with
// 10,000 serials that more than tripled the cost of a client verification. For a CRL loaded by
// us, a complete CRL (no distribution point, no delta) of the certificate's own issuer met with
// the key that signed it, this check does all the library's does but the signature: the issuer's
// right to sign CRLs, and the CRL's validity at the time of verification. Anything else goes to
// the library's check.
int CheckLoadedCrl(X509_STORE_CTX* ctx, X509_CRL* crl) {
  const auto* known = static_cast<const std::vector<SignedCrl>*>(
      X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(ctx), CrlIndex()));
  X509* issuer = X509_STORE_CTX_get0_current_issuer(ctx);
  EVP_PKEY* signer = nullptr;
  if (known != nullptr) {
    for (const auto& k : *known) {
      if (k.crl.get() == crl) signer = X509_get0_pubkey(k.issuer.get());
    }
  }
  const bool plain = X509_CRL_get_ext_by_NID(crl, NID_issuing_distribution_point, -1) < 0 &&
                     X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) < 0;
  const bool sameKey = signer != nullptr && issuer != nullptr && plain &&
                       EVP_PKEY_eq(X509_get0_pubkey(issuer), signer) == 1;
  ERR_clear_error();
  if (!sameKey) {
    X509_STORE_CTX_check_crl_fn library = LibraryCheckCrl();
    return library != nullptr ? library(ctx, crl) : CrlFailure(ctx, X509_V_ERR_UNSPECIFIED);
  }
  if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0 &&
      !CrlFailure(ctx, X509_V_ERR_KEYUSAGE_NO_CRL_SIGN)) {
    return 0;
  }
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
  if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) return 1;
  std::time_t now = (flags & X509_V_FLAG_USE_CHECK_TIME) != 0 ? X509_VERIFY_PARAM_get_time(param)
                                                              : std::time(nullptr);
  const int last = X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &now);
  if (last == 0 && !CrlFailure(ctx, X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD)) return 0;
  if (last > 0 && !CrlFailure(ctx, X509_V_ERR_CRL_NOT_YET_VALID)) return 0;
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl); next != nullptr) {
    const int cmp = X509_cmp_time(next, &now);
    if (cmp == 0 && !CrlFailure(ctx, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD)) return 0;
    if (cmp < 0 && !CrlFailure(ctx, X509_V_ERR_CRL_HAS_EXPIRED)) return 0;
  }
  return 1;
}

// The same verification with the revocation check left out; on failure, `why` says what failed.
bool VerifiesWithoutRevocation(X509* leaf, STACK_OF(X509) * untrusted, const TrustStore& roots,
                               ChainFailure& why) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.native(), leaf, untrusted) != 1) {
    ERR_clear_error();
    why = ChainFailure{};
    return false;
  }
  X509_VERIFY_PARAM_clear_flags(X509_STORE_CTX_get0_param(ctx.get()),
                                X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  if (X509_verify_cert(ctx.get()) == 1) return true;
  why.code = X509_STORE_CTX_get_error(ctx.get());
  why.depth = X509_STORE_CTX_get_error_depth(ctx.get());
  why.cert = ShareX509(X509_STORE_CTX_get_current_cert(ctx.get()));
  why.crl.reset();
  ERR_clear_error();
  return false;
}

}  // namespace

X509Ptr AdoptX509(X509* cert) {
  return X509Ptr(cert, X509_free);
}
PkeyPtr AdoptPkey(EVP_PKEY* key) {
  return PkeyPtr(key, EVP_PKEY_free);
}

X509Ptr ShareX509(X509* cert) {
  if (cert == nullptr) return {};
  X509_up_ref(cert);
  return AdoptX509(cert);
}

errors::Error OpenSslError(const std::string& context) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::Error(context);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return errors::Error(context + ": " + reason);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::Error(context + ": " + buf);
}

void CacheExtensions(X509* cert) {
  X509_check_purpose(cert, -1, 0);
  ERR_clear_error();  // a purpose check of -1 reports nothing worth keeping
}

errors::Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr cert = AdoptX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(OpenSslError("x509: malformed certificate"));
  if (p != end) return errors::Fail("x509: trailing data after certificate");
  CacheExtensions(cert.get());  // now, while the certificate is not yet shared between threads
  return cert;
}

std::string CertificateDer(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::optional<std::int64_t> NotAfter(X509* cert) {
  const ASN1_TIME* end = X509_get0_notAfter(cert);
  std::tm tm{};
  if (end == nullptr || ASN1_TIME_to_tm(end, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

CertKind Classify(X509* cert) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  bool isCa = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  ERR_clear_error();
  if (!isCa) return CertKind::Leaf;
  std::string_view subject = NameDer(X509_get_subject_name(cert));
  std::string_view issuer = NameDer(X509_get_issuer_name(cert));
  return subject == issuer ? CertKind::Root : CertKind::Intermediate;
}

bool ChainAllowsUsage(const std::vector<X509*>& chain, const std::vector<ExtKeyUsage>& usages) {
  unsigned wanted = 0;
  for (auto u : usages) wanted |= UsageBit(u);
  for (X509* cert : chain) wanted &= AllowedUsages(cert);
  ERR_clear_error();
  return wanted != 0;
}

errors::Result<TrustStore> TrustStore::From(const CertPool& roots,
                                            const std::vector<SignedCrl>& crls) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store) return std::unexpected(OpenSslError("x509: out of memory"));
  for (const auto& root : roots) {
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) ERR_clear_error();  // a duplicate
  }
  if (crls.empty()) return TrustStore(std::move(store), false);
  if (auto st = AddCrlsToStore(store.get(), crls); !st) return std::unexpected(st.error());
  return TrustStore(std::move(store), true);
}

errors::Status AddCrlsToStore(X509_STORE* store, const std::vector<SignedCrl>& crls) {
  auto known = std::make_unique<std::vector<SignedCrl>>(crls);
  if (X509_STORE_set_ex_data(store, CrlIndex(), known.get()) != 1) {
    return std::unexpected(OpenSslError("x509: cannot keep the CRLs"));
  }
  known.release();  // the store frees it
  for (const auto& c : crls) {
    if (X509_STORE_add_crl(store, c.crl.get()) != 1) ERR_clear_error();  // a duplicate
  }
  // The whole chain, not just the leaf: a revoked intermediate takes all its leaves with it.
  if (X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1) {
    return std::unexpected(OpenSslError("x509: cannot enable the revocation check"));
  }
  X509_STORE_set_check_crl(store, CheckLoadedCrl);
  return {};
}

bool IsRevocationFailure(int x509Error) {
  switch (x509Error) {
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return true;
    default:
      return false;
  }
}

bool SameDistinctCertificates(const CertPool& a, const CertPool& b) {
  auto distinct = [](const CertPool& pool) {
    std::vector<X509*> out;
    for (const auto& cert : pool) {
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](X509* kept) { return X509_cmp(kept, cert.get()) == 0; });
      if (!seen) out.push_back(cert.get());
    }
    return out;
  };
  const std::vector<X509*> da = distinct(a);
  const std::vector<X509*> db = distinct(b);
  return std::equal(da.begin(), da.end(), db.begin(), db.end(),
                    [](X509* x, X509* y) { return X509_cmp(x, y) == 0; });
}

errors::Status VerifyChain(X509* leaf, const CertPool& intermediates, const TrustStore& roots,
                           const std::vector<ExtKeyUsage>& usages, ChainFailure* failure) {
  ChainFailure ignored;
  ChainFailure& why = failure != nullptr ? *failure : ignored;
  why = ChainFailure{};
  int& code = why.code;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), BorrowedStackFree> untrusted(sk_X509_new_null());
  if (!ctx || !untrusted) return std::unexpected(OpenSslError("x509: out of memory"));
  for (const auto& cert : intermediates) sk_X509_push(untrusted.get(), cert.get());
  if (X509_STORE_CTX_init(ctx.get(), roots.native(), leaf, untrusted.get()) != 1) {
    return std::unexpected(OpenSslError("x509: cannot start verification"));
  }
  // The CRL in use is known only while the library reports the failure.
  if (roots.ChecksRevocation()) {
    X509_STORE_CTX_set_app_data(ctx.get(), &why);
    X509_STORE_CTX_set_verify_cb(ctx.get(), KeepFailedCrl);
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    code = X509_STORE_CTX_get_error(ctx.get());
    why.depth = X509_STORE_CTX_get_error_depth(ctx.get());
    why.cert = ShareX509(X509_STORE_CTX_get_current_cert(ctx.get()));
    ERR_clear_error();
    // The library checks revocation before the chain's signatures and validity, so a forged
    // certificate with a revoked serial, or with a made-up issuer that has no CRL, fails here
    // first. A refusal of the revocation check speaks for the chain only when the chain verifies
    // without it; otherwise the other failure is the reason.
    if (IsRevocationFailure(code)) {
      ChainFailure plain;
      if (!VerifiesWithoutRevocation(leaf, untrusted.get(), roots, plain)) why = plain;
    }
    return errors::Fail(std::string("x509: ") + X509_verify_cert_error_string(code));
  }
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  std::vector<X509*> chain;
  for (int i = 0; i < sk_X509_num(built); ++i) chain.push_back(sk_X509_value(built, i));
  if (!ChainAllowsUsage(chain, usages)) {
    code = X509_V_ERR_INVALID_PURPOSE;
    return errors::Fail("x509: certificate specifies an incompatible key usage");
  }
  code = X509_V_OK;
  return {};
}

errors::Status VerifyChain(X509* leaf, const CertPool& intermediates, const CertPool& roots,
                           const std::vector<ExtKeyUsage>& usages, ChainFailure* failure) {
  if (failure != nullptr) *failure = ChainFailure{};
  auto store = TrustStore::From(roots);
  if (!store) return std::unexpected(store.error());
  return VerifyChain(leaf, intermediates, *store, usages, failure);
}

CertKind SortByKind(const X509Ptr& cert, std::vector<X509Ptr>& roots,
                    std::vector<X509Ptr>& intermediates) {
  const CertKind kind = Classify(cert.get());
  if (kind == CertKind::Root) roots.push_back(cert);
  if (kind == CertKind::Intermediate) intermediates.push_back(cert);
  return kind;
}

}  // namespace tarvex
