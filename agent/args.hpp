// The agent's options record and what start-up does with it that involves no I/O: the option
// table, the validation rules, the readable dump, the time limit and the service address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "errors/error.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/args.hpp"
#include "tarvex/validate.hpp"

namespace agent {

struct Args {
  tarvex::CommonArgs CommonArgs;
  std::string ServiceUri;  // where tarvex listens
  std::string Cert;        // client certificate (PEM, chain may follow, key may be inside)
  std::string Key;         // its key; empty: taken from Cert
  std::string CaFile;      // CA bundle the service is verified against; empty: system store
  std::string ServerName;  // name the service's certificate must carry; empty: host of the URI
  std::string File;        // inventory document to send ("-": standard input)
  std::string Libvirt;     // libvirt connection URI, used when no file is given
  std::optional<std::string> HvName;  // overrides the hypervisor name
  std::optional<std::string> HvFqdn;  // overrides the hypervisor FQDN
  std::string Timeout;                // limit for the whole run, from start to the ack
  bool DryRun = false;
  std::string Crl;  // CRLs (PEM) the service's chain is checked against; empty: none
};

inline constexpr const char* kDefaultServiceUri = "tcp://localhost:44333";
inline constexpr const char* kDefaultLibvirtUri = "qemu:///system";
inline constexpr const char* kDefaultTimeout = "30s";

// The parser that fills `args` from the command line, the environment and the defaults.
cli::Parser NewArgsParser(Args& args, const std::string& programName);

// The fields of `args` with their validation rules, in field order. A dry run needs no TLS.
std::vector<tarvex::ValidationField> ValidationFields(const Args& args);

// The TLS files and name the agent connects with.
struct ClientTls {
  std::string cert;
  std::string key;                   // empty: the key is in `cert`
  std::vector<std::string> caFiles;  // empty: the system's trust store
  std::string serverName;            // empty: the host of the service URI
  std::string crlFile;               // empty: no revocation check
};

// The options win; what they leave empty comes from the TLS configuration file (--tlscfg), read
// in the service's formats: the first pair of "certs" is the client certificate, "ca_certs" the
// CA bundles and "cn" the service's name. Without a client certificate from either: an error.
// A CRL file needs CA bundles: its CRLs must come from their CAs.
errors::Result<ClientTls> ResolveTls(const Args& args);

// "30s", "1500ms", "2m" or plain seconds ("10"); positive and at most one hour.
errors::Result<std::chrono::milliseconds> ParseTimeout(const std::string& text);

// A time limit as the agent's lines name it: "30s", or "700ms" when not whole seconds.
std::string TimeoutText(std::chrono::milliseconds limit);

// The service address: scheme tcp, tcp4 or tcp6; host name or address ([v6] in brackets); port
// 44333 when left out.
struct ServiceAddress {
  std::string network;  // "tcp", "tcp4" or "tcp6"
  std::string host;     // without brackets
  std::uint16_t port = 0;
};
errors::Result<ServiceAddress> ParseServiceUri(const std::string& uri);

}  // namespace agent

// %#v of the options: every field by name over several lines.
template <>
struct strfmt::Formatter<agent::Args> {
  static constexpr Kind kind = Kind::Other;
  static void Plain(std::string& out, const agent::Args& a) { Debug(out, a); }
  static void Debug(std::string& out, const agent::Args& a);
  static std::string TypeName(const agent::Args&) { return "*agent.Args"; }
};
