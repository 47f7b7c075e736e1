/*
 * Builds a small certificate hierarchy in memory, a root, an intermediate below it and one leaf
 * each for server and agent, then writes it out with two TLS configurations and the seed. All
 * contents are ready before the first file is opened, and the configurations name files that are
 * written alongside them. Writing stops at the first failure, which leaves the earlier files in
 * place.
 */
#include "bench/load/bench_pki.hpp"

#include <filesystem>
#include <fstream>

#include "bench/load/document.hpp"
#include "support/pki.hpp"

namespace benchload {

namespace fs = std::filesystem;

namespace {

bool WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Buffered bytes may fail only when flushed, so the flush comes before the test. A failed open
  // also leaves the stream in a failed state, so this one result covers opening and writing.
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string WritePki(const std::string& dirText, const std::string& name, std::size_t vmCount) {
  std::error_code ec;
  // The paths go into the JSON configurations, so they must hold whatever directory their reader
  // starts in.
  const fs::path dir = fs::absolute(dirText, ec);
  if (ec) return dirText + ": " + ec.message();
  fs::create_directories(dir, ec);
  if (ec) return dirText + ": " + ec.message();

  using testpki::CertProfile;
  const auto root = testpki::Issue(CertProfile::Root("Benchmark Root CA"));
  const auto intermediate =
      testpki::Issue(CertProfile::Intermediate("Benchmark Intermediate CA"), &root);
  const auto server =
      testpki::Issue(CertProfile::ServerLeaf("localhost", {"localhost"}), &intermediate);
  const auto agent =
      testpki::Issue(CertProfile::ClientLeaf(name, {name + ".bench.example.org"}), &intermediate);

  const std::string tlsJson = R"({"certs":[{"cert":")" + (dir / "server.pem").string() +
                              R"(","key":")" + (dir / "server.key").string() +
                              R"("}],"client_ca_certs":[")" + (dir / "client-ca.pem").string() +
                              R"("],"auth_policy":"RequireAndVerifyClientCert"})"
                              "\n";
  // The same configuration with the client CAs' CRLs: the root's empty, the intermediate's with
  // kBenchCrlSerials revoked serials (none of them the agent's), for the cost of the check.
  std::vector<long> revoked;
  // With 10,000 serials this gives 1,000,000 to 1,009,999.
  for (long i = 0; i < kBenchCrlSerials; ++i) revoked.push_back(1'000'000 + i);
  const std::string tlsCrlJson = R"({"certs":[{"cert":")" + (dir / "server.pem").string() +
                                 R"(","key":")" + (dir / "server.key").string() +
                                 R"("}],"client_ca_certs":[")" + (dir / "client-ca.pem").string() +
                                 R"("],"client_crls":[")" + (dir / "client-crl.pem").string() +
                                 R"("],"auth_policy":"RequireAndVerifyClientCert"})"
                                 "\n";
  // server.pem carries the intermediate because ca.pem holds only the root, and a client trusting
  // that needs the link between them.
  const std::pair<const char*, std::string> files[] = {
      {"client-crl.pem", testpki::CrlPem(root, {}) + testpki::CrlPem(intermediate, revoked)},
      {"tls-crl.json", tlsCrlJson},
      {"ca.pem", root.Pem()},
      {"client-ca.pem", testpki::PemOf({&root, &intermediate})},
      {"server.pem", testpki::PemOf({&server, &intermediate})},
      {"server.key", server.key().Pkcs8Pem()},
      {"tls.json", tlsJson},
      {"seed.json", Seed(name, vmCount)},
  };
  for (const auto& [file, content] : files) {
    if (!WriteFile(dir / file, content)) return (dir / file).string() + ": cannot write";
  }
  // These names depend on the argument, so they stay out of the table: hv01 gives hv01.pem and
  // hv01.key.
  if (!WriteFile(dir / (name + ".pem"), testpki::PemOf({&agent, &intermediate})) ||
      !WriteFile(dir / (name + ".key"), agent.key().Pkcs8Pem())) {
    return (dir / name).string() + ".pem/.key: cannot write";
  }
  return {};
}

}  // namespace benchload
