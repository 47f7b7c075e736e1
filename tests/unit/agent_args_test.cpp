// The agent's options: where each value comes from, the help text, validation, the time limit,
// the service address and the TLS settings taken from options and a TLS configuration file.
#include <gtest/gtest.h>

#include <map>

#include "agent/args.hpp"
#include "support/pki.hpp"

namespace {

using agent::Args;

// FakeEnv is a plain function without captures, so it finds its map through this pointer. It is
// set only while ParseWith is inside Parse; at other times FakeEnv reports every variable as
// unset.
std::map<std::string, std::string>* gEnv = nullptr;
// Keeps an unset variable (nullopt) apart from one set to the empty text, which the dry-run flag
// below depends on.
std::optional<std::string> FakeEnv(const std::string& name) {
  if (!gEnv) return std::nullopt;
  auto it = gEnv->find(name);
  if (it == gEnv->end()) return std::nullopt;
  return it->second;
}

// Parses argv against a fake environment, so the variables of the machine running the tests play
// no part. A parse error is recorded as a test failure but does not stop the helper, which still
// returns the Args as far as they were filled.
Args ParseWith(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  Args a;
  cli::Parser p = agent::NewArgsParser(a, "tarvex-agent");
  gEnv = &env;
  auto r = p.Parse(argv, FakeEnv);
  // env dies when this function returns, so the pointer to it must not stay behind.
  gEnv = nullptr;
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // Runs after Parse because it looks at the final values: an option that was given but left empty
  // gets its default only here.
  p.ApplyDefaultsToEmpty();
  return a;
}

TEST(AgentArgs, ValuesComeFromTheCommandLineThenTheEnvironmentThenDefaults) {
  // No options and no variables: what is left are the defaults, and HvName stays an absent
  // optional.
  Args d = ParseWith({});
  EXPECT_EQ(d.ServiceUri, "tcp://localhost:44333");
  EXPECT_EQ(d.Libvirt, "qemu:///system");
  EXPECT_EQ(d.Timeout, "30s");
  EXPECT_FALSE(d.HvName);
  EXPECT_FALSE(d.DryRun);

  // Each variable gets a value that differs from the default, so a variable that is not read shows
  // up as a mismatch.
  Args e = ParseWith({}, {{"TARVEX_AGENT_URI", "tcp://tv:1"},
                          {"TARVEX_AGENT_CERT", "c.pem"},
                          {"TARVEX_AGENT_KEY", "c.key"},
                          {"TARVEX_AGENT_CA", "ca.pem"},
                          {"TARVEX_AGENT_SERVERNAME", "tv.example"},
                          {"TARVEX_AGENT_FILE", "-"},
                          {"TARVEX_AGENT_LIBVIRT", "test:///default"},
                          {"TARVEX_AGENT_HVNAME", "hv9"},
                          {"TARVEX_AGENT_FQDN", "hv9.example"},
                          {"TARVEX_AGENT_TIMEOUT", "5s"},
                          {"TARVEX_AGENT_DRYRUN", ""},
                          {"TARVEX_AGENT_CRL", "ca.crl"},
                          {"TARVEX_DEBUG", "true"},
                          {"TARVEX_CFG", "tls.yaml"}});
  EXPECT_EQ(e.ServiceUri, "tcp://tv:1");
  EXPECT_EQ(e.Cert, "c.pem");
  EXPECT_EQ(e.Key, "c.key");
  EXPECT_EQ(e.CaFile, "ca.pem");
  EXPECT_EQ(e.ServerName, "tv.example");
  EXPECT_EQ(e.File, "-");
  EXPECT_EQ(e.Libvirt, "test:///default");
  EXPECT_EQ(e.HvName, "hv9");
  EXPECT_EQ(e.HvFqdn, "hv9.example");
  EXPECT_EQ(e.Timeout, "5s");
  EXPECT_TRUE(e.DryRun);  // the empty text is true for a flag
  EXPECT_EQ(e.Crl, "ca.crl");
  EXPECT_TRUE(e.CommonArgs.DoDebug);
  EXPECT_EQ(e.CommonArgs.TlsConfig, "tls.yaml");

  // The command line wins; an empty value takes the default; an empty --name is a present name.
  Args c = ParseWith({"-u", "tcp://cli:2", "--timeout=", "--name=", "-l", "test:///x"},
                     {{"TARVEX_AGENT_URI", "tcp://env:1"}, {"TARVEX_AGENT_TIMEOUT", "9s"}});
  EXPECT_EQ(c.ServiceUri, "tcp://cli:2");
  // The empty --timeout= first beats the 9s of the environment and is then filled with the
  // default, so the result is 30s and not 9s.
  EXPECT_EQ(c.Timeout, "30s");
  // HvName is an optional, so a present empty text differs from the absent value checked in the
  // first block.
  EXPECT_EQ(c.HvName, "");
  EXPECT_EQ(c.Libvirt, "test:///x");
}

TEST(AgentArgs, HelpListsEveryOptionInTheServiceStyle) {
  Args a;
  std::string help = agent::NewArgsParser(a, "tarvex-agent").Help(200);
  EXPECT_TRUE(help.starts_with("Usage:\n  tarvex-agent [OPTIONS]\n\nApplication Options:\n"))
      << help;
  // Each search starts where the previous entry was found, so the loop checks the order of the
  // options and group headings as well as their presence. An option listed too early fails even
  // though it is in the help.
  std::size_t at = 0;
  for (const char* line :
       {"  -v, --version ", "  -V, --detail ", "  -d, --debug ",
        "  -c, --tlscfg= ", "  -u, --uri= ", "      --cert= ", "      --key= ", "      --ca= ",
        "      --server-name= ", "  -f, --file= ", "  -l, --libvirt= ", "      --name= ",
        "      --fqdn= ", "      --timeout= ", "      --dry-run ", "\nRevocation Options:\n",
        "      --crl= ", "\nHelp Options:\n", "  -h, --help "}) {
    auto pos = help.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << "\n" << help;
    at = pos;
  }
  // These are looked up from the start of the text, in no particular order: the default, where
  // there is one, stands directly before the variable name in brackets.
  for (const char* text : {"(default: tcp://localhost:44333) [$TARVEX_AGENT_URI]",
                           "(default: qemu:///system) [$TARVEX_AGENT_LIBVIRT]",
                           "(default: 30s) [$TARVEX_AGENT_TIMEOUT]", "[$TARVEX_AGENT_DRYRUN]",
                           "[$TARVEX_CFG]", "[$TARVEX_DEBUG]", "[$TARVEX_AGENT_CRL]"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

// Each case changes a few fields of otherwise default Args and compares the whole message. Several
// failures are joined by line breaks in the order Cert, Key, CaFile. The file check wants a
// regular file, so the directory case fails like a missing one, while "-" for the inventory
// passes.
TEST(AgentArgs, Validation) {
  testpki::TempDir dir;
  // One letter is enough content, because validation asks whether the file exists and does not
  // parse it as a certificate.
  const std::string cert = dir.Write("c.pem", "x");
  const std::string missing = dir.Path("missing.pem");
  struct Case {
    const char* name;
    std::function<void(Args&)> set;
    std::string want;  // empty: passes
  } cases[] = {
      {"sending with a certificate", [&](Args& a) { a.Cert = cert; }, ""},
      {"certificate, key and CA missing",
       [&](Args& a) {
         a.Cert = missing;
         a.Key = missing;
         a.CaFile = missing;
       },
       "Key: 'Args.Cert' Error:Field validation for 'Cert' failed on the 'file' tag\n"
       "Key: 'Args.Key' Error:Field validation for 'Key' failed on the 'file' tag\n"
       "Key: 'Args.CaFile' Error:Field validation for 'CaFile' failed on the 'file' tag"},
      {"a dry run needs no TLS files",
       [&](Args& a) {
         // The same missing path fails in the case above; here DryRun alone makes it acceptable.
         a.DryRun = true;
         a.Cert = missing;
       },
       ""},
      {"standard input", [&](Args& a) { a.File = "-"; }, ""},
      {"missing CRL file",
       [&](Args& a) {
         a.Cert = cert;
         a.Crl = missing;
       },
       "Key: 'Args.Crl' Error:Field validation for 'Crl' failed on the 'file' tag"},
      {"missing inventory file", [&](Args& a) { a.File = missing; },
       "Key: 'Args.File' Error:Field validation for 'File' failed on the 'file' tag"},
      {"a directory is no TLS configuration", [&](Args& a) { a.CommonArgs.TlsConfig = dir.path(); },
       "Key: 'Args.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on the "
       "'file' tag"},
      {"service URI without a scheme", [&](Args& a) { a.ServiceUri = "127.0.0.1:44333"; },
       "Key: 'Args.ServiceUri' Error:Field validation for 'ServiceUri' failed on the 'uri' tag"},
      {"libvirt URI that is no URI", [&](Args& a) { a.Libvirt = ":nothing"; },
       "Key: 'Args.Libvirt' Error:Field validation for 'Libvirt' failed on the 'uri' tag"},
  };
  for (const auto& c : cases) {
    // Starting from fresh defaults keeps one case's changes out of the next, and gives ServiceUri
    // and Libvirt values that pass, so only the changed fields can fail.
    Args a = ParseWith({});
    c.set(a);
    auto st = tarvex::Validate().Struct(agent::ValidationFields(a));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// A number without a unit counts as seconds, so "10" gives 10000 ms. The accepted range is above
// zero and up to one hour: 60m passes with 3600000 ms and 61m does not. Hours, fractions and signs
// are refused, and so is a number too large for 64 bits, which must not wrap round into the range.
TEST(AgentArgs, ParseTimeout) {
  using std::chrono::milliseconds;
  struct Case {
    const char* in;
    std::optional<milliseconds> want;
  } cases[] = {
      {"30s", milliseconds(30'000)},
      {"10", milliseconds(10'000)},
      {"500ms", milliseconds(500)},
      {"2m", milliseconds(120'000)},
      {"60m", milliseconds(3'600'000)},
      {"61m", std::nullopt},
      {"0s", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"-5s", std::nullopt},
      {"5h", std::nullopt},
      {"1.5s", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = agent::ParseTimeout(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // The message quotes the input unchanged, also when it is empty.
      EXPECT_EQ(got.error().message(), std::string("invalid timeout '") + c.in +
                                           "': want a duration such as 30s or 500ms");
    }
  }
}

TEST(AgentArgs, ParseServiceUri) {
  struct Case {
    const char* in;
    const char* network;  // nullptr: invalid
    const char* host;
    int port;
    const char* why;
  } cases[] = {
      {"tcp://tarvex.example.org:5000", "tcp", "tarvex.example.org", 5000, ""},
      {"tcp://tarvex.example.org", "tcp", "tarvex.example.org", 44333, ""},
      {"tcp4://127.0.0.1:1/", "tcp4", "127.0.0.1", 1, ""},
      {"tcp6://[::1]:44334", "tcp6", "::1", 44334, ""},
      {"tcp6://[::1]", "tcp6", "::1", 44333, ""},
      {"udp://h:1", nullptr, "", 0, "the scheme must be tcp, tcp4 or tcp6"},
      {"h:1", nullptr, "", 0, "want tcp://HOST[:PORT]"},
      {"tcp://:44333", nullptr, "", 0, "no host"},
      {"tcp://h:0", nullptr, "", 0, "invalid port '0'"},
      {"tcp://h:65536", nullptr, "", 0, "invalid port '65536'"},
      {"tcp://h:x1", nullptr, "", 0, "invalid port 'x1'"},
      {"tcp://::1:5", nullptr, "", 0, "an IPv6 address must be in brackets"},
      {"tcp://[::1", nullptr, "", 0, "unclosed '['"},
      {"tcp://h:1/path", nullptr, "", 0, "a path is not allowed"},
  };
  for (const auto& c : cases) {
    auto got = agent::ParseServiceUri(c.in);
    // A null network selects the failing branch, where only why is compared; host and port are
    // then unused fillers.
    if (c.network) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->network, c.network) << c.in;
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), std::string("invalid service URI '") + c.in + "': " + c.why);
    }
  }
}

// Skips the parser, so no defaults are applied and the TLS settings can come only from the
// configuration file or from fields a test sets afterwards.
Args WithConfig(const std::string& path) {
  Args a;
  a.CommonArgs.TlsConfig = path;
  return a;
}

TEST(AgentArgs, TlsSettingsFromOptionsAndTheConfigurationFile) {
  testpki::TempDir dir;
  const std::string cfgCert = dir.Write("cfg.pem", "x");
  const std::string cfgKey = dir.Write("cfg.key", "x");
  const std::string cfgCa = dir.Write("cfg-ca.pem", "x");
  const std::string optCert = dir.Write("opt.pem", "x");
  const std::string optCa = dir.Write("opt-ca.pem", "x");
  // The second CA path lies outside the temporary directory. ResolveTls checks that CA files
  // exist, so the test needs /etc/hostname on the machine it runs on.
  const std::string json = dir.Write(
      "agent.json", R"({"CN":"tv.example","certs":[{"cert":")" + cfgCert + R"(","key":")" + cfgKey +
                        R"("}],"ca_certs":[")" + cfgCa + R"(","/etc/hostname"]})");
  // The YAML form uses other key names than the JSON one. It names neither a key nor CA files,
  // which must come out as an empty key and an empty list rather than an error.
  const std::string yaml =
      dir.Write("agent.yaml",
                "tlscommon:\n  Server Common Name: tv.example\n  Certificates:\n"
                "    - Certificate: " +
                    cfgCert + "\n");

  Args fromFile = WithConfig(json);
  auto t = agent::ResolveTls(fromFile);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->cert, cfgCert);
  EXPECT_EQ(t->key, cfgKey);
  EXPECT_EQ(t->caFiles, (std::vector<std::string>{cfgCa, "/etc/hostname"}));
  EXPECT_EQ(t->serverName, "tv.example");

  auto y = agent::ResolveTls(WithConfig(yaml));
  ASSERT_TRUE(y) << y.error().message();
  EXPECT_EQ(y->cert, cfgCert);
  EXPECT_EQ(y->key, "");
  EXPECT_TRUE(y->caFiles.empty());

  // Options win; a --cert does not borrow the file's key.
  Args both = fromFile;
  // The configuration still names cfgKey, so the empty key expected below shows that certificate
  // and key are taken as a pair from one source.
  both.Cert = optCert;
  both.CaFile = optCa;
  both.ServerName = "other.example";
  auto b = agent::ResolveTls(both);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->cert, optCert);
  EXPECT_EQ(b->key, "");
  // The option replaces the file's list of two CAs; it is not added to it.
  EXPECT_EQ(b->caFiles, std::vector<std::string>{optCa});
  EXPECT_EQ(b->serverName, "other.example");

  // An empty want means that the call must fail but its text is left open, as for the malformed
  // JSON, where the details are the parser's.
  struct Bad {
    Args args;
    std::string want;
  } bad[] = {
      {Args{}, "no client certificate: give --cert (or a TLS configuration with certs)"},
      {WithConfig(dir.Write("a.txt", "{}")), "unknown TLS configuration format"},
      {WithConfig(dir.Write("b.json", "{not json")), ""},
      {WithConfig(dir.Write("c.json", R"({"certs":[{"cert":")" + dir.Path("gone.pem") +
                                          R"("}],"ca_certs":[")" + dir.Path("gone-ca.pem") +
                                          R"("]})")),
       "Key: 'ClientTls.Cert' Error:Field validation for 'Cert' failed on the 'file' tag\n"
       "Key: 'ClientTls.CaFiles[0]' Error:Field validation for 'CaFiles[0]' failed on the 'file' "
       "tag"},
      {[&] {
         // Both files exist and the certificate is given, so the missing CA bundle is the only
         // thing left to refuse.
         Args a;
         a.Cert = dir.Write("crl-cert.pem", "x");
         a.Crl = dir.Write("ca.crl", "x");
         return a;
       }(),
       "--crl needs the CA bundle its CRLs come from: give --ca (or a TLS configuration with "
       "ca_certs)"},
  };
  for (const auto& c : bad) {
    auto r = agent::ResolveTls(c.args);
    // Prints the expected message when a case passes unexpectedly, since the cases have no names.
    ASSERT_FALSE(r) << c.want;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
