// Certificates and configuration files for the load benchmarks, made fresh for every run.
#pragma once

#include <string>

namespace benchload {

// Writes into `dir` (created if missing): ca.pem (the root the agents trust), client-ca.pem (root
// and intermediate, which the servers accept client certificates from), server.pem and
// server.key (leaf and intermediate), <name>.pem and <name>.key (the agent's), tls.json (tarvex's
// TLS configuration) and seed.json (the NetBox stand-in's VMs), and client-crl.pem (CRLs of both
// client CAs, the intermediate's with kBenchCrlSerials revoked serials) with tls-crl.json (the
// configuration that names it). Empty on success, else why not.
inline constexpr long kBenchCrlSerials = 10'000;

std::string WritePki(const std::string& dir, const std::string& name, std::size_t vmCount = 3);

}  // namespace benchload
