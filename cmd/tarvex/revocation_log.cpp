/*
 * Turns refused client certificates and expired CRLs into log lines. A revoked certificate is
 * logged at once and bypasses the pacer; other refusals are counted per kind and issuer, and
 * whether Due returns a count decides between an error line carrying it and a Debug line. A
 * separate pass over the loaded CRLs warns of expired ones without touching those counts.
 */
#include "cmd/tarvex/revocation_log.hpp"

#include "cmd/tarvex/server.hpp"
#include "strfmt/strfmt.hpp"
#include "tls/crl.hpp"

namespace service {

std::optional<std::uint64_t> RefusalPacer::Due(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  ++e.pending;
  // A new key skips the interval test, because its lastLine does not yet stand for a written line.
  // With a 60 s interval, refusals at 0, 10 and 60 s return 1, nothing and 2.
  if (!fresh && now - e.lastLine < interval_) return std::nullopt;
  e.lastLine = now;
  return std::exchange(e.pending, 0);
}

void Server::logRevocationRefusal(const std::string& label,
                                  const tarvex::RevocationRefusal& refusal,
                                  const errors::Error& err) {
  using Kind = tarvex::RevocationRefusal::Kind;
  if (refusal.kind == Kind::Revoked) {
    log->Err(refusal.depth == 0
                 ? "cmd.tarvex.Server.handler: Refusing connection '%v': its client certificate "
                   "is revoked (subject '%v', serial %v)."
                 : "cmd.tarvex.Server.handler: Refusing connection '%v': a CA certificate of its "
                   "chain is revoked (subject '%v', serial %v).",
             label, refusal.subject, refusal.serial);
    return;
  }
  // The kind is part of the key, so a missing and an expired CRL of one issuer are paced apart,
  // while all clients of that issuer share one count.
  const std::string key = strfmt::Sprintf("%d %v", static_cast<int>(refusal.kind), refusal.issuer);
  auto due = refusals_.Due(key, RefusalPacer::Clock::now());
  if (!due) {
    log->Debug("cmd.tarvex.Server.handler: Refused connection '%v': %v", label, err);
    return;
  }
  switch (refusal.kind) {
    case Kind::CrlExpired:
      log->Err(
          "cmd.tarvex.Server.handler: The CRL of '%v' has expired (next update %v); refusing its "
          "clients. Connections refused for it since the last such line: %d, the latest '%v'.",
          refusal.issuer, strfmt::UtcTime::FromUnix(refusal.nextUpdate.value_or(0)), *due, label);
      break;
    case Kind::NoCrl:
      log->Err(
          "cmd.tarvex.Server.handler: No CRL of '%v' is configured; refusing its clients. "
          "Connections refused for it since the last such line: %d, the latest '%v'.",
          refusal.issuer, *due, label);
      break;
    default:
      log->Err(
          "cmd.tarvex.Server.handler: The CRL of '%v' cannot be used (%v); refusing its clients. "
          "Connections refused for it since the last such line: %d, the latest '%v'.",
          refusal.issuer, refusal.reason, *due, label);
      break;
  }
}

void Server::warnExpiredCrls(const tarvex::TlsServer& tls) {
  const std::time_t now = std::time(nullptr);
  for (const auto& loaded : tls.clientCrls) {
    auto next = tarvex::NextUpdate(loaded.crl.get());
    // A CRL for which NextUpdate gives nothing is skipped; one due in the current second already
    // counts as expired.
    if (!next || *next > now) continue;
    log->Warning(
        "cmd.tarvex.Server.prep: The CRL of '%v' in '%v' has expired (next update %v); its "
        "clients are refused until a current one is loaded.",
        tarvex::CrlIssuerText(loaded.crl.get()), loaded.path, strfmt::UtcTime::FromUnix(*next));
  }
}

}  // namespace service
