/*
 * Turns the agent's command line, environment and defaults into checked settings for one run. The
 * parser fills the fields of a single Args record, ValidationFields picks the rules that fit the
 * chosen mode, and the remaining functions turn text fields into a time limit, a service address
 * and a set of TLS files. Main applies the defaults before it asks for the rules, because a
 * required field may get its value from them. ResolveTls reads the TLS configuration file, so it
 * runs later, under the run's deadline. Failures come back as errors whose text is meant for the
 * user; nothing is printed here.
 */
#include "agent/args.hpp"

#include <charconv>

#include "paths/paths.hpp"
#include "tarvex/consts.hpp"
#include "tls/config.hpp"
#include "tls/decode.hpp"
#include "tls/pem.hpp"

namespace agent {

namespace {

// Returns the extension with its dot, or an empty string when the file name has none. The
// directory part is cut off first, so a dot there does not count: "/srv/Agent.YAML" gives ".yaml",
// while "/etc/tls.d/agent" gives nothing.
std::string LowerExtension(const std::string& path) {
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // std::tolower is undefined for negative values other than EOF, and a plain char may be negative
  // for a non-ASCII byte, hence the cast to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

// The options hold the addresses of fields in args, so args must outlive the parser and stay in
// place while the parser is used.
cli::Parser NewArgsParser(Args& args, const std::string& programName) {
  std::vector<cli::Option> options = tarvex::CommonArgOptions(
      args.CommonArgs,
      "TLS configuration in the service's formats, JSON (.json), YAML (.yaml, .yml), TOML "
      "(.toml, .ini, .conf) or XML (.xml): the first of certs is the client certificate, "
      "ca_certs the CAs the service is verified against and cn the service's name. The options "
      "below win over it.");
  std::vector<cli::Option> own = {
      {'u', "uri",
       "The service's address as a URI: the scheme names the network (tcp, tcp4 or tcp6) and the "
       "authority is the host and port, e.g. tcp://tarvex.example.org:44333. The port defaults "
       "to 44333.",
       "TARVEX_AGENT_URI", std::string(kDefaultServiceUri), &args.ServiceUri},
      {0, "cert",
       "Client certificate file (PEM): the certificate, then any chain certificates, possibly "
       "the key. Its common name or a DNS name must be the hypervisor name.",
       "TARVEX_AGENT_CERT", std::nullopt, &args.Cert},
      {0, "key", "Key file (PEM) of the client certificate, if not in the certificate file.",
       "TARVEX_AGENT_KEY", std::nullopt, &args.Key},
      {0, "ca",
       "CA bundle (PEM) the service's certificate is verified against. The system's trust store "
       "when left out.",
       "TARVEX_AGENT_CA", std::nullopt, &args.CaFile},
      {0, "server-name",
       "The name the service's certificate must carry, also sent as SNI. The host of --uri when "
       "left out.",
       "TARVEX_AGENT_SERVERNAME", std::nullopt, &args.ServerName},
      {'f', "file",
       "Send this inventory document (JSON) instead of asking libvirt; - reads standard input.",
       "TARVEX_AGENT_FILE", std::nullopt, &args.File},
      {'l', "libvirt", "The libvirt connection URI to take the inventory from.",
       "TARVEX_AGENT_LIBVIRT", std::string(kDefaultLibvirtUri), &args.Libvirt},
      {0, "name",
       "The hypervisor name to report. The host name when left out, or the document's with "
       "--file.",
       "TARVEX_AGENT_HVNAME", std::nullopt, &args.HvName},
      {0, "fqdn",
       "The hypervisor FQDN to report. The host's canonical name when left out, or the "
       "document's with --file.",
       "TARVEX_AGENT_FQDN", std::nullopt, &args.HvFqdn},
      {0, "timeout",
       "Time limit for the whole run, from reading the inventory to the acknowledgement, e.g. "
       "30s or 500ms.",
       "TARVEX_AGENT_TIMEOUT", std::string(kDefaultTimeout), &args.Timeout},
      {0, "dry-run", "Print the document that would be sent and exit without connecting.",
       "TARVEX_AGENT_DRYRUN", std::nullopt, &args.DryRun},
  };
  options.insert(options.end(), own.begin(), own.end());
  cli::Parser parser(programName, std::move(options));
  parser.AddGroup(
      "Revocation Options",
      {
          {0, "crl",
           "CRL file (PEM, one or more CRLs) the service's certificate chain is checked against: "
           "the service's certificate and every CA of its chain, and each CA needs a current CRL "
           "signed by a CA of the CA bundle (--ca or ca_certs).",
           "TARVEX_AGENT_CRL", std::nullopt, &args.Crl},
      });
  return parser;
}

// The rules depend on the mode, so call this on a filled record. The TLS configuration path is
// checked in a dry run too when it is given.
std::vector<tarvex::ValidationField> ValidationFields(const Args& args) {
  std::vector<tarvex::ValidationField> fields = {
      {"Args.CommonArgs.TlsConfig", "TlsConfig", args.CommonArgs.TlsConfig, "omitempty,file"},
  };
  // A dry run ends before the service address and the TLS files are looked at, so mistakes in
  // those options must not stop it.
  if (!args.DryRun) {
    fields.push_back({"Args.ServiceUri", "ServiceUri", args.ServiceUri, "required,uri"});
    fields.push_back({"Args.Cert", "Cert", args.Cert, "omitempty,file"});
    fields.push_back({"Args.Key", "Key", args.Key, "omitempty,file"});
    fields.push_back({"Args.CaFile", "CaFile", args.CaFile, "omitempty,file"});
    if (!args.Crl.empty()) fields.push_back({"Args.Crl", "Crl", args.Crl, "file"});
  }
  // Standard input passes as "-"; anything else must be a file.
  fields.push_back(
      {"Args.File", "File", args.File == "-" ? std::string() : args.File, "omitempty,file"});
  // Gather turns to libvirt only when no document is given, so the connection URI matters only
  // then.
  if (args.File.empty()) {
    fields.push_back({"Args.Libvirt", "Libvirt", args.Libvirt, "required,uri"});
  }
  return fields;
}

// Merges in three steps: options first, then the configuration file for what is still empty, then
// checks on the merged result. The checks come last because paths from the configuration file did
// not pass through ValidationFields.
errors::Result<ClientTls> ResolveTls(const Args& args) {
  // Filled by position: the order must follow the members of ClientTls, and most of them are
  // strings, so a swap would still compile.
  ClientTls tls{args.Cert, args.Key, {}, args.ServerName, args.Crl};
  if (!args.CaFile.empty()) tls.caFiles.push_back(args.CaFile);

  if (!args.CommonArgs.TlsConfig.empty()) {
    std::string path = args.CommonArgs.TlsConfig;
    if (auto st = paths::RealPath(path); !st) return std::unexpected(st.error());
    auto content = tarvex::ReadWholeFile(path, tarvex::MaxTlsConfigSize);
    if (!content) return std::unexpected(content.error());
    auto decoder = tarvex::DecoderForExtension(LowerExtension(path));
    if (!decoder) return std::unexpected(decoder.error());
    tarvex::TlsServer cfg;
    if (auto st = (*decoder)(*content, cfg); !st) return std::unexpected(st.error());

    // Only a certificate from the file brings its key along; a --cert keeps its own.
    if (tls.cert.empty() && cfg.Certs && !cfg.Certs->empty()) {
      tls.cert = cfg.Certs->front().Certificate;
      // A key given as an option stays even when the certificate comes from the file. When neither
      // names a key it stays empty, and NewTlsContext then looks for it in the certificate file.
      if (tls.key.empty()) tls.key = cfg.Certs->front().Key.value_or("");
    }
    // The lists are not merged: a single --ca replaces all the CA bundles of the configuration
    // file.
    if (tls.caFiles.empty()) tls.caFiles = cfg.CACerts;
    if (tls.serverName.empty()) tls.serverName = cfg.ServerCertName.value_or("");
  }

  if (tls.cert.empty()) {
    return errors::Fail("no client certificate: give --cert (or a TLS configuration with certs)");
  }
  std::vector<tarvex::ValidationField> files = {
      {"ClientTls.Cert", "Cert", tls.cert, "file"},
      {"ClientTls.Key", "Key", tls.key, "omitempty,file"},
  };
  // The index goes into the field name, so the second bundle is checked as CaFiles[1].
  for (std::size_t i = 0; i < tls.caFiles.size(); ++i) {
    std::string name = strfmt::Sprintf("CaFiles[%d]", i);
    files.push_back({"ClientTls." + name, name, tls.caFiles[i], "file"});
  }
  if (auto st = tarvex::Validate().Struct(files); !st) return std::unexpected(st.error());
  if (!tls.crlFile.empty() && tls.caFiles.empty()) {
    return errors::Fail(
        "--crl needs the CA bundle its CRLs come from: give --ca (or a TLS configuration with "
        "ca_certs)");
  }
  return tls;
}

// Reads the leading digits as a whole number and takes everything after them as the unit. "1.5s"
// therefore fails, since its unit would be ".5s", and so do a sign or a leading space.
errors::Result<std::chrono::milliseconds> ParseTimeout(const std::string& text) {
  auto bad = [&] {
    return errors::Fail("invalid timeout '" + text + "': want a duration such as 30s or 500ms");
  };
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [rest, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc{} || rest == text.data()) return bad();
  std::string_view unit(rest, static_cast<std::size_t>(end - rest));
  std::uint64_t factor = 0;
  if (unit.empty() || unit == "s") {
    factor = 1000;
  } else if (unit == "ms") {
    factor = 1;
  } else if (unit == "m") {
    factor = 60'000;
  } else {
    return bad();
  }
  // An hour is far beyond any sensible wait and keeps the arithmetic far from overflow.
  if (n == 0 || n > 3'600'000 / factor) return bad();
  // The limit was checked by division, so this product is at most 3,600,000: with a factor of
  // 60,000, "60m" passes and "61m" does not.
  return std::chrono::milliseconds(n * factor);
}

// Minutes are not used: a limit given as "2m" reads "120s", and 1500 milliseconds read "1500ms".
std::string TimeoutText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Splits off the scheme, then an optional closing slash, then separates host and port. The scheme
// is compared exactly, so "TCP" is refused.
errors::Result<ServiceAddress> ParseServiceUri(const std::string& uri) {
  auto bad = [&](const std::string& why) {
    return errors::Fail("invalid service URI '" + uri + "': " + why);
  };
  auto sep = uri.find("://");
  if (sep == std::string::npos) return bad("want tcp://HOST[:PORT]");
  ServiceAddress a;
  a.network = uri.substr(0, sep);
  if (a.network != "tcp" && a.network != "tcp4" && a.network != "tcp6") {
    return bad("the scheme must be tcp, tcp4 or tcp6");
  }
  // A view into uri rather than a copy; host and port are cut from it, and the host is copied into
  // the result.
  std::string_view auth = std::string_view(uri).substr(sep + 3);
  if (auto slash = auth.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != auth.size()) return bad("a path is not allowed");
    auth = auth.substr(0, slash);
  }
  std::string_view port;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    // For "[::1]:5000" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port text is "5000".
    a.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("want ':' after ']'");
      port = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    // With more than one colon, as in "::1:5000", the port cannot be told from the address.
    if (auth.find(':') != colon) return bad("an IPv6 address must be in brackets");
    a.host = std::string(auth.substr(0, colon));
    port = auth.substr(colon + 1);
  } else {
    a.host = std::string(auth);
  }
  if (a.host.empty()) return bad("no host");
  a.port = tarvex::DefPort;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsed into a wider type than the port's, so that 70000 is refused here instead of wrapping
    // to 4464 in the cast below. The end check refuses trailing text such as "443x".
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port '" + std::string(port) + "'");
    }
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

}  // namespace agent

// The fields are written out by hand, so a new member of Args appears in the dump only once it is
// added here. Main dumps the record before the defaults are applied to empty fields.
void strfmt::Formatter<agent::Args>::Debug(std::string& out, const agent::Args& a) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // Keeps an option that was not given (nil) apart from one given as an empty string, which prints
  // as quotes.
  auto opt = [](const std::optional<std::string>& s) { return s ? Quote(*s) : std::string("nil"); };
  out += "agent.Args{\n";
  out += "  CommonArgs: tarvex.CommonArgs{\n";
  out += "    Version: " + flag(a.CommonArgs.Version) + ",\n";
  out += "    DetailVersion: " + flag(a.CommonArgs.DetailVersion) + ",\n";
  out += "    DoDebug: " + flag(a.CommonArgs.DoDebug) + ",\n";
  out += "    TlsConfig: " + Quote(a.CommonArgs.TlsConfig) + ",\n";
  out += "  },\n";
  out += "  ServiceUri: " + Quote(a.ServiceUri) + ",\n";
  out += "  Cert: " + Quote(a.Cert) + ",\n";
  out += "  Key: " + Quote(a.Key) + ",\n";
  out += "  CaFile: " + Quote(a.CaFile) + ",\n";
  out += "  ServerName: " + Quote(a.ServerName) + ",\n";
  out += "  File: " + Quote(a.File) + ",\n";
  out += "  Libvirt: " + Quote(a.Libvirt) + ",\n";
  out += "  HvName: " + opt(a.HvName) + ",\n";
  out += "  HvFqdn: " + opt(a.HvFqdn) + ",\n";
  out += "  Timeout: " + Quote(a.Timeout) + ",\n";
  out += "  DryRun: " + flag(a.DryRun) + ",\n";
  // Only when given, so that the dump of a run without it stays as it was.
  if (!a.Crl.empty()) out += "  Crl: " + Quote(a.Crl) + ",\n";
  out += "}";
}
