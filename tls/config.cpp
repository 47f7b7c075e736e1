/*
 * Reads one configuration file into a shared TlsServer and prepares what the client-certificate
 * hook verifies with. NewServer runs the steps in a fixed order: decode, fill in the default
 * policy, validate, load the client CA bundles, load the CRLs against those CAs, and finally copy
 * the pools and CRLs into clientAuthOpts. The first failing step returns its error, so a caller
 * gets either a fully prepared record or none. The server's own certificate pairs are checked here
 * only as configured paths; getCerts parses them later.
 */
#include "tls/config.hpp"

#include <algorithm>
#include <cctype>

#include "paths/paths.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/validate.hpp"
#include "tls/decode.hpp"
#include "tls/pem.hpp"

namespace tarvex {

namespace {

// CA bundles are small; the limit only keeps a wrong path (a device, a huge log) from being
// read into memory whole.
constexpr std::size_t kMaxPemFileSize = std::size_t{16} << 20;

// ParseClientAuthType accepts the same five names, so the two lists must change together: a name
// added only here would pass validation and then map to no policy.
constexpr std::string_view kPolicyRule =
    "omitempty,oneof=NoClientCert RequestClientCert RequireAnyClientCert VerifyClientCertIfGiven "
    "RequireAndVerifyClientCert";

// The extension of the final path element, dot included, lower-cased; empty without a dot.
std::string Extension(const std::string& path) {
  // The directories are cut off first so that a dot in one of them does not count:
  // "/etc/tls.d/server" yields an empty string, "/etc/tls.d/server.v2.JSON" yields ".json".
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::optional<ClientAuthType> ParseClientAuthType(std::string_view name) {
  if (name == "NoClientCert") return ClientAuthType::NoClientCert;
  if (name == "RequestClientCert") return ClientAuthType::RequestClientCert;
  if (name == "RequireAnyClientCert") return ClientAuthType::RequireAnyClientCert;
  if (name == "VerifyClientCertIfGiven") return ClientAuthType::VerifyClientCertIfGiven;
  if (name == "RequireAndVerifyClientCert") return ClientAuthType::RequireAndVerifyClientCert;
  return std::nullopt;
}

errors::Status ValidateTlsServer(const TlsServer& server) {
  const std::string common = "TlsServer.TlsCommon.";
  std::vector<ValidationField> fields;
  // The rule sees only whether the list is present: any present list, even one without pairs, is
  // passed as an empty string, an absent one as nullopt.
  fields.push_back({common + "Certs", "Certs",
                    server.Certs ? std::optional<std::string>("") : std::nullopt, "required",
                    true});
  if (server.Certs) {
    for (std::size_t i = 0; i < server.Certs->size(); ++i) {
      const TlsCertPair& pair = (*server.Certs)[i];
      // For the second pair this gives "TlsServer.TlsCommon.Certs[1].", to which each field name
      // is appended.
      std::string at = strfmt::Sprintf("%sCerts[%d].", common, i);
      fields.push_back({at + "Certificate", "Certificate", pair.Certificate, "required,file"});
      fields.push_back({at + "Key", "Key", pair.Key, "omitempty,file", true});
    }
  }
  for (std::size_t i = 0; i < server.CACerts.size(); ++i) {
    std::string name = strfmt::Sprintf("CACerts[%d]", i);
    fields.push_back({common + name, name, server.CACerts[i], "file"});
  }
  fields.push_back(
      {"TlsServer.AuthEnforce", "AuthEnforce", server.AuthEnforce, std::string(kPolicyRule), true});
  for (std::size_t i = 0; i < server.ClientCaCerts.size(); ++i) {
    std::string name = strfmt::Sprintf("ClientCaCerts[%d]", i);
    fields.push_back({"TlsServer." + name, name, server.ClientCaCerts[i], "file"});
  }
  for (std::size_t i = 0; i < server.ClientCrls.size(); ++i) {
    std::string name = strfmt::Sprintf("ClientCrls[%d]", i);
    fields.push_back({"TlsServer." + name, name, server.ClientCrls[i], "file"});
  }
  return Validate().Struct(fields);
}

errors::Result<std::shared_ptr<TlsServer>> NewServer(const std::string& path) {
  auto server = std::make_shared<TlsServer>();

  std::string resolved = path;
  if (auto st = paths::RealPath(resolved); !st) return std::unexpected(st.error());
  // The file is read before its name is looked at, so a missing file reports as missing.
  auto content = ReadWholeFile(resolved, MaxTlsConfigSize);
  if (!content) return std::unexpected(content.error());

  auto decoder = DecoderForExtension(Extension(resolved));
  if (!decoder) return std::unexpected(decoder.error());
  if (auto st = (*decoder)(*content, *server); !st) return std::unexpected(st.error());

  // Only an absent policy takes the default; a present empty one is left for validation.
  if (!server->AuthEnforce) server->AuthEnforce = std::string(DefaultAuthPolicy);

  // Runs after the default is in place and before any bundle is opened, so the loads below work on
  // paths that have passed their rules.
  if (auto st = ValidateTlsServer(*server); !st) return std::unexpected(st.error());

  if (!server->ClientCaCerts.empty()) {
    auto cas = parseCaPems(server->ClientCaCerts);
    if (!cas) return std::unexpected(cas.error());
    server->clientRootsSingle = std::move(cas->roots);
    server->clientIntermediatesSingle = std::move(cas->intermediates);
    // Copied rather than moved, because the CRL step below still reads both single lists. Without
    // ClientCaCerts the pools stay nullopt, which VerifyHookChain treats as an empty pool.
    server->clientRoots = CertPool(server->clientRootsSingle);
    server->clientIntermediates = CertPool(server->clientIntermediatesSingle);
  }

  // A CRL must come from a CA of the client CA bundles; with none configured, none can.
  if (!server->ClientCrls.empty()) {
    // A copy, so that appending the intermediates leaves clientRootsSingle holding roots only.
    CertPool cas = server->clientRootsSingle;
    cas.insert(cas.end(), server->clientIntermediatesSingle.begin(),
               server->clientIntermediatesSingle.end());
    auto crls = LoadCrls(server->ClientCrls, cas);
    if (!crls) return std::unexpected(crls.error());
    server->clientCrls = std::move(*crls);
  }

  // Must come last: it takes copies, so later changes to the pools or CRLs would not reach the
  // hook. The usages are wider than the ClientAuth-only check VerifyClientCallback makes first
  // under the verifying policies.
  server->clientAuthOpts = ClientAuthOpts{
      .DNSName = "",
      .Intermediates = server->clientIntermediates,
      .Roots = server->clientRoots,
      .KeyUsages = {ExtKeyUsage::ClientAuth, ExtKeyUsage::ServerAuth,
                    ExtKeyUsage::MicrosoftServerGatedCrypto,
                    ExtKeyUsage::NetscapeServerGatedCrypto},
      .Crls = CrlsOf(server->clientCrls),
  };
  return server;
}

errors::Result<CaPems> parseCaPems(const std::vector<std::string>& paths) {
  std::string buffer;
  for (const std::string& configured : paths) {
    std::string path = configured;  // the configured path itself stays as written
    if (auto st = paths::RealPath(path); !st) return std::unexpected(st.error());
    // The limit applies to each file, not to the sum: three bundles can bring the buffer to about
    // 48 MiB.
    auto content = ReadWholeFile(path, kMaxPemFileSize);
    if (!content) return std::unexpected(content.error());
    buffer += *content;
    // Keeps the last line of a file without a final line feed apart from the next file's first
    // line.
    buffer += '\n';
  }
  CaPems out;
  for (const PemBlock& block : DecodePem(buffer)) {
    // Exactly "CERTIFICATE" here: bundles are not read with the pair files' case rule.
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.bytes);
    // One malformed certificate fails the whole load, whereas AppendTrustFile skips such blocks.
    if (!cert) return std::unexpected(cert.error());
    // The returned kind is not needed here; a bundle holding only leaf certificates succeeds with
    // both lists empty.
    SortByKind(*cert, out.roots, out.intermediates);
  }
  return out;
}

}  // namespace tarvex
