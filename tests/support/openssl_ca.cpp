/*
 * Builds certificate authorities on disk by running the openssl tool through a shell, then loads
 * the resulting PEM files into memory. A CA's directory is its state: issuing and revoking change
 * index.txt there, and a CRL lists what that file holds when it is written. So an issuer must be
 * complete before it signs, and a revocation must precede the CRL meant to show it. A failing
 * command aborts the process, which is why callers check no results.
 */
#include "support/openssl_ca.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testpki {

namespace {

// Each CA is a directory holding this configuration, its database and its serial files.
constexpr const char* kCaConfig = R"([ req ]
distinguished_name = req_dn
[ req_dn ]
[ ca ]
default_ca = ca_default
[ ca_default ]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
default_days = 2
default_crl_days = 1
policy = any_name
unique_subject = no
copy_extensions = none
[ any_name ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ client_ext ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:${ENV::LEAF_DNS}
[ bare_client_ext ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = none
authorityKeyIdentifier = none
[ server_ext ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:${ENV::LEAF_DNS}
)";

// A file that cannot be opened gives an empty string, not an error; for certificates and keys it
// is Cert::FromPem that then aborts.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Single quotes keep the spaces of a name such as CRL Test Root, and any dollar sign, literal for
// the shell. The text itself must hold no single quote.
std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

}  // namespace

std::string RunOrDie(const std::string& command) {
  // In a chain joined by && the redirection binds to the last command, here the openssl call, so
  // its error text lands in the output printed on failure.
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "openssl PKI: cannot run %s\n", command.c_str());
    std::abort();
  }
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // This is a wait status, not an exit code (exit code 1 reads as 256 on Linux); comparing with
  // zero also catches death by a signal and a failing pclose.
  int status = ::pclose(pipe);
  if (status != 0) {
    std::fprintf(stderr, "openssl PKI: '%s' failed:\n%s\n", command.c_str(), out.c_str());
    std::abort();
  }
  return out;
}

OpensslCa::OpensslCa(const TempDir& dir, const std::string& name, OpensslCa* issuer)
    : dir_(dir.Path(name)), name_(name), issuer_(issuer) {
  // Creates the CA's own directory on the way, which the cd in each command relies on. The tool
  // puts a copy of every certificate it issues into issued.
  std::filesystem::create_directories(dir_ + "/issued");
  dir.Write(name + "/ca.cnf", kCaConfig);
  // The tool needs its database to exist; an empty one means that nothing has been issued yet.
  dir.Write(name + "/index.txt", "");
  // Read as hexadecimal: the first certificate gets serial 0x1000, that is 4096, and the tool
  // writes the next number back.
  dir.Write(name + "/serial", "1000\n");
  dir.Write(name + "/crlnumber", "01\n");
  certPath_ = dir_ + "/ca.pem";
  keyPath_ = dir_ + "/ca.key";
  const std::string subject = "/CN=" + name;
  if (issuer == nullptr) {
    RunOrDie("cd " + Quote(dir_) +
             " && LEAF_DNS=x openssl req -x509 -config ca.cnf -extensions ca_ext -newkey ec "
             "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj " +
             Quote(subject));
  } else {
    // The request carries only a key and a subject. What makes the certificate a CA is the ca_ext
    // section, which the issuer adds below.
    RunOrDie("cd " + Quote(dir_) +
             " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
             "ca.key -out ca.csr -subj " +
             Quote(subject));
    // The issuer runs this in its own directory, so the paths handed over must be absolute.
    issuer->Ca("-extensions ca_ext -in " + Quote(dir_ + "/ca.csr") + " -out " + Quote(certPath_));
  }
  cert_ = Cert::FromPem(Slurp(certPath_), Slurp(keyPath_));
}

// The configuration expands LEAF_DNS as it is loaded, even when the section using it is not
// wanted, and loading fails if the variable is unset; x fills in. The -batch option stops the tool
// from waiting for confirmation.
std::string OpensslCa::Ca(const std::string& args) {
  return RunOrDie("cd " + Quote(dir_) +
                  " && LEAF_DNS=${LEAF_DNS:-x} openssl ca -batch -notext -config ca.cnf -cert "
                  "ca.pem -keyfile ca.key " +
                  args);
}

// The name cn also names the files: hv-good gives hv-good.key, .csr, .pem and -chain.pem, so a
// second leaf of that name under this CA overwrites the first. With server set, withoutKeyIds has
// no effect.
CliLeaf OpensslCa::IssueLeaf(const std::string& cn, bool server, bool withoutKeyIds) {
  const std::string base = dir_ + "/" + cn;
  CliLeaf leaf;
  leaf.certPath = base + ".pem";
  leaf.keyPath = base + ".key";
  RunOrDie("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
           Quote(leaf.keyPath) + " -out " + Quote(base + ".csr") + " -subj " +
           Quote("/O=tarvex tests/CN=" + cn));
  // LEAF_DNS becomes the subjectAltName in client_ext and server_ext, as in hv-good.test. The
  // policy lists only commonName, so the tool drops the O of the request from the certificate.
  RunOrDie("cd " + Quote(dir_) + " && LEAF_DNS=" + Quote(cn + ".test") +
           " openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -extensions " +
           (server          ? "server_ext"
            : withoutKeyIds ? "bare_client_ext"
                            : "client_ext") +
           " -in " + Quote(base + ".csr") + " -out " + Quote(leaf.certPath));
  const std::string pem = Slurp(leaf.certPath);
  leaf.chainPath = base + "-chain.pem";
  if (!isRoot()) leaf.issuerPath = certPath_;
  {
    std::ofstream f(leaf.chainPath, std::ios::binary);
    f << pem << (isRoot() ? "" : Slurp(certPath_));
  }
  leaf.cert = Cert::FromPem(pem, Slurp(leaf.keyPath));
  ++leaves_;
  return leaf;
}

// The certificate file is untouched; only its entry in index.txt turns from valid to revoked.
void OpensslCa::Revoke(const std::string& certPath) {
  Ca("-revoke " + Quote(certPath));
}

// Without expired the CRL is valid for one day from now, as default_crl_days says.
std::string OpensslCa::GenCrl(const std::string& file, bool expired) {
  const std::string path = dir_ + "/" + file;
  Ca(std::string("-gencrl ") +
     (expired ? "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z " : "") + "-out " +
     Quote(path));
  return path;
}

CrlPki::CrlPki(const TempDir& dir)
    : root(dir, "CRL Test Root"),
      intermediate(dir, "CRL Test Intermediate", &root),
      revokedIntermediate(dir, "CRL Revoked Intermediate", &root),
      server(root.IssueLeaf("server", true)),
      good(intermediate.IssueLeaf("hv-good")),
      revoked(intermediate.IssueLeaf("hv-revoked")),
      underRevoked(revokedIntermediate.IssueLeaf("hv-orphan")),
      ofRoot(root.IssueLeaf("hv-root")) {
  intermediate.Revoke(revoked.certPath);
  root.Revoke(revokedIntermediate.certPath());
  rootCrl = root.GenCrl("crl.pem");
  intermediateCrl = intermediate.GenCrl("crl.pem");
  // This CRL lists no certificate: the revocation of this CA itself stands in the root's CRL.
  revokedIntermediateCrl = revokedIntermediate.GenCrl("crl.pem");
  // It has its own file name so that the current crl.pem stays, and it too lists hv-revoked; only
  // the dates make it unusable.
  expiredIntermediateCrl = intermediate.GenCrl("expired-crl.pem", true);
  clientCaBundle =
      dir.Write("client-ca.pem", Slurp(root.certPath()) + Slurp(intermediate.certPath()) +
                                     Slurp(revokedIntermediate.certPath()));
}

}  // namespace testpki
