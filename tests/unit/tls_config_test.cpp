// The TLS configuration file: the four encodings with their key and case rules, the choice of
// decoder by extension, defaults, validation, and the client CA bundles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/pki.hpp"
#include "tls/config.hpp"
#include "tls/decode.hpp"
#include "tls/errs.hpp"

namespace {

using tarvex::TlsCertPair;
using tarvex::TlsServer;
using testpki::Cert;
using testpki::CertProfile;
using testpki::Issue;
using testpki::TempDir;

using Pairs = std::vector<TlsCertPair>;
using Texts = std::vector<std::string>;

// The settings a file holds, for comparing decoded records.
struct Settings {
  // Absent and empty are different results here: nullopt means the file gave no value, while "" is
  // a value the file did give.
  std::optional<std::string> cn;
  std::optional<Pairs> certs;
  // A plain list cannot tell a missing setting from an empty one; both compare equal to {}. Only
  // certs needs that distinction among the lists, so only it is optional.
  Texts caCerts;
  std::optional<std::string> policy;
  Texts clientCaCerts;
  // The defaulted comparison goes member by member, so a setting added to this struct is checked
  // by the decode cases as soon as Of fills it in.
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The braces fill Settings by position, so this order must follow the member order above.
// ServerCertName and AuthEnforce have the same type, as do CACerts and ClientCaCerts, and a swap
// within either pair would still compile.
Settings Of(const TlsServer& s) {
  return {s.ServerCertName, s.Certs, s.CACerts, s.AuthEnforce, s.ClientCaCerts};
}

// Text for failed comparisons only. It keeps the distinctions the comparison makes: a missing pair
// list prints "certs=<missing>", an empty one prints "certs=", and a pair without a key prints as
// "[/c2.pem|<absent>]".
std::string Describe(const Settings& s) {
  std::string out = "cn=" + s.cn.value_or("<absent>") + " certs=";
  if (!s.certs) out += "<missing>";
  // value_or returns a list by value, and the range-for keeps that temporary alive for the whole
  // loop, so a missing list is simply walked as an empty one.
  for (const auto& p : s.certs.value_or(Pairs{})) {
    out += "[" + p.Certificate + "|" + p.Key.value_or("<absent>") + "]";
  }
  out += " ca=";
  for (const auto& c : s.caCerts) out += "[" + c + "]";
  out += " policy=" + s.policy.value_or("<absent>") + " client=";
  for (const auto& c : s.clientCaCerts) out += "[" + c + "]";
  return out;
}

// The result shared by the "all keys" and "all settings" cases of the four encodings. The second
// pair has no key on purpose, so each of those documents also shows that a left-out key stays
// absent.
const Settings kFull{"server.test",
                     Pairs{{"/c1.pem", "/k1.pem"}, {"/c2.pem", std::nullopt}},
                     {"/ca1.pem", "/ca2.pem"},
                     "VerifyClientCertIfGiven",
                     {"/client-ca.pem"}};

struct DecodeCase {
  const char* name;
  // The decoder is part of the case, which lets one runner serve JSON, YAML, TOML and XML.
  tarvex::TlsDecoder decode;
  std::string doc;
  Settings want;
};

// ASSERT_TRUE returns from this helper at the first document that fails to decode, so later cases
// of the same list are then not run. A wrong value is only an EXPECT and lets the loop go on.
void RunDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    // A new record for each case, so that a setting left over from the previous document cannot
    // hide one the decoder failed to set.
    TlsServer s;
    auto st = c.decode(c.doc, s);
    // The streamed operands are evaluated only when the assertion fails, so st.error() is reached
    // only when there is an error to read.
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(Of(s), c.want) << c.name << "\n got: " << Describe(Of(s))
                             << "\nwant: " << Describe(c.want);
  }
}

// Beyond key matching, these cases fix how repeats and nulls resolve. With {"cn":"a","CN":"b"}
// both spellings name the same setting and the later one gives "b". A null, alone or as the whole
// document, leaves the setting as a new record has it, whereas "" and [] are stored as present
// values.
TEST(TlsDecodeJson, KeysMatchExactlyOrRegardlessOfCase) {
  // In the folding case the literal is split before "ey" because a hex escape takes in every hex
  // digit that follows, and "e" is one: written together, \xAA would run on into the key name. The
  // "certs2" key in a later case shows that a key merely starting like a known one is ignored,
  // whatever its value type.
  RunDecodeCases({
      {"all keys", tarvex::DecodeTlsJson,
       R"({"cn":"server.test","certs":[{"cert":"/c1.pem","key":"/k1.pem"},{"cert":"/c2.pem"}],
           "ca_certs":["/ca1.pem","/ca2.pem"],"auth_policy":"VerifyClientCertIfGiven",
           "client_ca_certs":["/client-ca.pem"],"unknown":{"x":[1,2]}})",
       kFull},
      {"other case", tarvex::DecodeTlsJson,
       R"({"CN":"server.test","Certs":[{"CERT":"/c1.pem","Key":"/k1.pem"},{"cert":"/c2.pem"}],
           "CA_CERTS":["/ca1.pem","/ca2.pem"],"Auth_Policy":"VerifyClientCertIfGiven",
           "Client_CA_Certs":["/client-ca.pem"]})",
       kFull},
      // The long s and the Kelvin sign fold to "s" and "k".
      {"unicode folding",
       tarvex::DecodeTlsJson,
       "{\"cert\xC5\xBF\":[{\"cert\":\"/c\",\"\xE2\x84\xAA"
       "ey\":\"/k\"}]}",
       {std::nullopt, Pairs{{"/c", "/k"}}, {}, std::nullopt, {}}},
      {"null is absent",
       tarvex::DecodeTlsJson,
       R"({"cn":null,"certs":null,"ca_certs":null,"auth_policy":null,"client_ca_certs":null})",
       {}},
      {"null key of a pair is absent",
       tarvex::DecodeTlsJson,
       R"({"certs":[{"cert":"/c","key":null}]})",
       {std::nullopt, Pairs{{"/c", std::nullopt}}, {}, std::nullopt, {}}},
      {"empty values stay present",
       tarvex::DecodeTlsJson,
       R"({"cn":"","certs":[],"auth_policy":"","certs2":[1]})",
       {"", Pairs{}, {}, "", {}}},
      {"later key wins",
       tarvex::DecodeTlsJson,
       R"({"cn":"a","CN":"b"})",
       {"b", std::nullopt, {}, std::nullopt, {}}},
      {"repeated key takes its last value",
       tarvex::DecodeTlsJson,
       R"({"cn":"a","cn":"b"})",
       {"b", std::nullopt, {}, std::nullopt, {}}},
      {"document null", tarvex::DecodeTlsJson, "null", {}},
  });
}

// Each document must fail, and the message must contain the fragment, which names the JSON kind
// found and, in several cases, the field. A wrong type is therefore an error even though an
// unknown key is not.
TEST(TlsDecodeJson, RefusesWhatIsNotAConfiguration) {
  struct Case {
    const char* doc;
    const char* fragment;  // part of the error text
  } cases[] = {
      {R"({"cn":5})", "cannot decode number into field TlsCommon.cn"},
      {R"({"certs":{"cert":"/c"}})", "cannot decode object into field TlsCommon.certs"},
      {R"({"certs":["/c"]})", "cannot decode string"},
      {R"({"certs":[{"cert":"/c"},null]})", "certs[1]: a certificate pair is null"},
      {R"({"ca_certs":"/ca.pem"})", "cannot decode string into field TlsCommon.ca_certs"},
      {R"({"ca_certs":[1]})", "cannot decode number"},
      {R"({"auth_policy":true})", "cannot decode bool"},
      {R"([])", "cannot decode array into value of type tarvex.TlsServer"},
      {R"({"cn":"a"} x)", "invalid document"},
      {R"({"cn":"a",})", "invalid document"},
      {"", "invalid document"},
      {"\x7f"
       "ELF\x02\x01\x01",
       "invalid document"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]", "invalid"},
  };
  // A document that decodes by mistake ends the test at ASSERT_FALSE, since there would be no
  // error to search. A wrong message is only recorded and the loop continues.
  for (const auto& c : cases) {
    TlsServer s;
    auto st = tarvex::DecodeTlsJson(c.doc, s);
    ASSERT_FALSE(st) << c.doc;
    // Only a part of the text is compared, so the wording around the fragment may change without
    // breaking the case.
    EXPECT_NE(st.error().message().find(c.fragment), std::string::npos)
        << c.doc << " -> " << st.error().message();
  }
}

// The policy and the client CA list are read at the top level, while the name, pairs and CA list
// count only below tlscommon. A misplaced or differently cased key is no error: the setting just
// stays unset. A pair whose keys are all unknown still becomes an entry, with Certificate "" and
// no key.
TEST(TlsDecodeYaml, SharedSettingsOnlyUnderTlscommonAndExactKeys) {
  // Indentation inside the raw strings is part of the YAML structure, so these lines must not be
  // reindented along with the code. Both ~ and a plain null count as absent, but a quoted 'null'
  // is the four-letter text.
  RunDecodeCases({
      {"all keys", tarvex::DecodeTlsYaml, R"(
Authentication Enforcement Policy: VerifyClientCertIfGiven
Client CA Certificates:
  - /client-ca.pem
tlscommon:
  Server Common Name: server.test
  Certificates:
    - Certificate: /c1.pem
      Key: /k1.pem
    - Certificate: /c2.pem
  CA Certificates: [/ca1.pem, /ca2.pem]
  Unknown: 1
Other: [x]
)",
       kFull},
      {"shared settings at the top level are ignored",
       tarvex::DecodeTlsYaml,
       R"(
Server Common Name: server.test
Certificates:
  - Certificate: /c1.pem
CA Certificates: [/ca1.pem]
)",
       {}},
      {"keys in another case are ignored",
       tarvex::DecodeTlsYaml,
       R"(
authentication enforcement policy: NoClientCert
tlscommon:
  server common name: x
  certificates:
    - Certificate: /c1.pem
  Certificates:
    - certificate: /c1.pem
      key: /k
)",
       {std::nullopt, Pairs{{"", std::nullopt}}, {}, std::nullopt, {}}},
      {"null is absent, empty text is present",
       tarvex::DecodeTlsYaml,
       R"(
Authentication Enforcement Policy: ~
tlscommon:
  Server Common Name: ''
  Certificates:
    - Certificate: /c
      Key: null
)",
       {"", Pairs{{"/c", std::nullopt}}, {}, std::nullopt, {}}},
      {"quoted null is text",
       tarvex::DecodeTlsYaml,
       "Authentication Enforcement Policy: 'null'\n",
       {std::nullopt, std::nullopt, {}, "null", {}}},
      {"empty document", tarvex::DecodeTlsYaml, "", {}},
      {"empty tlscommon", tarvex::DecodeTlsYaml, "tlscommon:\n", {}},
  });
}

// A null list entry is refused with its index, so the first document, with a good pair before the
// null, must report Certificates[1] and the second Certificates[0]. Other type errors name the
// YAML tag found, such as !!str or !!seq.
TEST(TlsDecodeYaml, RefusesWhatIsNotAConfiguration) {
  struct Case {
    // A std::string, not a char pointer, because the last document starts with a NUL byte and is
    // built with an explicit length of 4. Read as a C string it would be empty, and an empty YAML
    // document decodes without error.
    std::string doc;
    const char* fragment;
  } cases[] = {
      {"tlscommon:\n  Certificates:\n    - Certificate: /c\n    - ~\n",
       "Certificates[1]: a certificate pair is null"},
      {"tlscommon:\n  Certificates:\n    -\n", "Certificates[0]: a certificate pair is null"},
      {"tlscommon:\n  Certificates: /c\n", "cannot decode !!str into Certificates"},
      {"tlscommon:\n  Server Common Name: [a]\n", "cannot decode !!seq"},
      {"tlscommon: [1]\n", "cannot decode !!seq into tlscommon"},
      {"Client CA Certificates: {a: b}\n", "cannot decode !!map"},
      {"- a\n- b\n", "cannot decode !!seq into value of type tarvex.TlsServer"},
      {"tlscommon: {\n", "yaml: line"},
      {"a: b: c\n", "yaml: line"},
      {std::string(5000, '[') + std::string(5000, ']'), "yaml:"},
      {std::string("\x00\x01\x02\xff", 4), "yaml:"},
  };
  for (const auto& c : cases) {
    TlsServer s;
    auto st = tarvex::DecodeTlsYaml(c.doc, s);
    ASSERT_FALSE(st) << c.doc;
    // Cutting the document at 60 characters keeps the 10000 brackets of the nesting case out of
    // this message.
    EXPECT_NE(st.error().message().find(c.fragment), std::string::npos)
        << c.doc.substr(0, 60) << " -> " << st.error().message();
  }
}

// As in JSON, a key may differ in case, for the fields of a pair as well as for top-level
// settings. An empty array of certificates is stored as a present, empty list, not as a missing
// one.
TEST(TlsDecodeToml, KeysMatchExactlyOrRegardlessOfCase) {
  // In the first document the plain settings have to stand before [[Certificates]], because in
  // TOML a key after a table header belongs to that table. Moved below it, ServerCN would become a
  // field of the last pair.
  RunDecodeCases({
      {"all keys", tarvex::DecodeTlsToml, R"(
ServerCN = "server.test"
CaCertificates = ["/ca1.pem", "/ca2.pem"]
AuthPolicy = "VerifyClientCertIfGiven"
ClientCaCertificates = ["/client-ca.pem"]
Unknown = 3

[[Certificates]]
Certificate = "/c1.pem"
Key = "/k1.pem"

[[Certificates]]
Certificate = "/c2.pem"
)",
       kFull},
      {"other case, inline tables", tarvex::DecodeTlsToml, R"(
servercn = "server.test"
CERTIFICATES = [{certificate = "/c1.pem", KEY = "/k1.pem"}, {Certificate = "/c2.pem"}]
cacertificates = ["/ca1.pem", "/ca2.pem"]
authpolicy = "VerifyClientCertIfGiven"
clientcacertificates = ["/client-ca.pem"]
)",
       kFull},
      {"the exact key wins over another case",
       tarvex::DecodeTlsToml,
       "servercn = \"folded\"\nServerCN = \"exact\"\n",
       {"exact", std::nullopt, {}, std::nullopt, {}}},
      {"empty values stay present",
       tarvex::DecodeTlsToml,
       "ServerCN = \"\"\nAuthPolicy = \"\"\nCertificates = []\n",
       {"", Pairs{}, {}, "", {}}},
      {"empty document", tarvex::DecodeTlsToml, "", {}},
  });
}

TEST(TlsDecodeToml, RefusesWhatIsNotAConfiguration) {
  struct Case {
    // Held with its length for the document that begins with a NUL byte; as a C string it would
    // shrink to the empty document, which this decoder accepts.
    std::string doc;
    const char* fragment;
  } cases[] = {
      {"ServerCN = 1\n", "cannot decode integer into a string"},
      {"Certificates = \"/c\"\n", "cannot decode string into an array of tables"},
      {"Certificates = [\"/c\"]\n", "cannot decode string into a table"},
      {"[[Certificates]]\nCertificate = 1\n", "cannot decode integer"},
      {"CaCertificates = \"/ca\"\n", "cannot decode string into an array of strings"},
      {"ClientCaCertificates = [true]\n", "cannot decode boolean"},
      {"ServerCN = \"a\"\nServerCN = \"b\"\n", "toml: line 2"},
      {"ServerCN = \n", "toml: line 1"},
      {std::string(300, '[') + "x" + std::string(300, ']'), "toml:"},
      {std::string("\x00\x01\x02\xff", 4), "toml:"},
  };
  for (const auto& c : cases) {
    TlsServer s;
    auto st = tarvex::DecodeTlsToml(c.doc, s);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_NE(st.error().message().find(c.fragment), std::string::npos)
        << c.doc.substr(0, 60) << " -> " << st.error().message();
  }
}

// The name, policy and pair paths are attributes, while CA paths are element texts. Names match in
// exact case only, and elements below an unknown parent are skipped, so the cert inside <unknown>
// adds no pair.
TEST(TlsDecodeXml, AttributesElementsAndTextsAsWritten) {
  // Text is joined and not trimmed: the CDATA part "/a&b" and the ".pem" after it give one path,
  // the line feed and spaces around /ca.pem stay, and <caCert/> adds an empty entry. Two certs
  // elements append to one list, giving /a and then /b; the second has no key because KEY is not
  // key. A certs element without pairs leaves the list missing, unlike [] in JSON.
  RunDecodeCases({
      {"all settings", tarvex::DecodeTlsXml, R"(<?xml version="1.0"?>
<serverTls cn="server.test" authPolicy="VerifyClientCertIfGiven" other="x">
  <certs>
    <cert path="/c1.pem" key="/k1.pem"/>
    <cert path="/c2.pem"></cert>
  </certs>
  <caCerts><caCert>/ca1.pem</caCert><caCert>/ca2.pem</caCert></caCerts>
  <clientCaCerts><clientCaCert>/client-ca.pem</clientCaCert></clientCaCerts>
  <unknown><cert path="/ignored"/></unknown>
</serverTls>)",
       kFull},
      {"texts keep white space, CDATA and entities",
       tarvex::DecodeTlsXml,
       R"(<serverTls>
<caCerts><caCert>
  /ca.pem </caCert><caCert><![CDATA[/a&b]]>.pem</caCert><caCert>/x&amp;y</caCert><caCert/></caCerts>
</serverTls>)",
       {std::nullopt, std::nullopt, {"\n  /ca.pem ", "/a&b.pem", "/x&y", ""}, std::nullopt, {}}},
      {"empty certs element leaves the list missing",
       tarvex::DecodeTlsXml,
       R"(<serverTls cn="" authPolicy=""><certs></certs></serverTls>)",
       {"", std::nullopt, {}, "", {}}},
      {"several certs elements add up; names are case-sensitive",
       tarvex::DecodeTlsXml,
       R"(<serverTls CN="x" AuthPolicy="y"><certs><cert path="/a"/><Cert path="/n"/></certs>
          <certs><cert path="/b" KEY="/k"/></certs><CaCerts><caCert>/n</caCert></CaCerts></serverTls>)",
       {std::nullopt, Pairs{{"/a", std::nullopt}, {"/b", std::nullopt}}, {}, std::nullopt, {}}},
  });
}

// The root element must be serverTls in exact case and without a namespace prefix. Unlike YAML and
// TOML, an empty document is refused here, since XML needs a root element.
TEST(TlsDecodeXml, RefusesWhatIsNotAConfiguration) {
  struct Case {
    std::string doc;
    const char* fragment;
  } cases[] = {
      {"<ServerTls/>", "expected element type <serverTls> but have <ServerTls>"},
      {"<tls:serverTls xmlns:tls=\"urn:x\"/>", "expected element type <serverTls>"},
      {"<serverTls><certs></serverTls>", "xml: syntax error"},
      {"", "No document element found"},
      {"just text", "No document element found"},
      {std::string("\x00\x01\x02\xff", 4), "xml:"},
  };
  // The document is printed whole on a mismatch because every one in this list is short.
  for (const auto& c : cases) {
    TlsServer s;
    auto st = tarvex::DecodeTlsXml(c.doc, s);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_NE(st.error().message().find(c.fragment), std::string::npos)
        << c.doc << " -> " << st.error().message();
  }
}

// Files on disk: a server pair, bundles, and configuration files naming them.
class TlsConfigFiles : public ::testing::Test {
 protected:
  // The certificates are built once and shared by all tests of the suite, so a test must only read
  // them. Files are written per test instead.
  static void SetUpTestSuite() { pki_ = new testpki::StandardPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    // Cleared after the delete so that no dangling pointer stays behind, and so that a repeated
    // run of the suite starts from the same state.
    pki_ = nullptr;
  }

  // Runs before each test, on a new fixture object with its own dir_. server.pem carries
  // certificate and key together, which is why most tests can name a pair without a key;
  // server.key exists for the cases that give one separately.
  void SetUp() override {
    server_ = dir_.Write("server.pem", pki_->serverLeaf.PemWithKey());
    key_ = dir_.Write("server.key", pki_->serverLeaf.key().Pkcs8Pem());
    ca_ = dir_.Write("ca.pem", pki_->root.Pem());
  }

  // Writes the body and returns the path to hand to NewServer. Calls without a name share
  // tls.json, so each document has to be loaded before the next one is written.
  std::string Json(const std::string& body, const std::string& name = "tls.json") {
    return dir_.Write(name, body);
  }
  // The first raw literal ends with a quote and the second starts with one, and together they
  // enclose the path as a JSON string. The path is inserted without escaping, so it must contain
  // no quote or backslash.
  std::string MinimalJson() { return R"({"certs":[{"cert":")" + server_ + R"("}]})"; }

  static testpki::StandardPki* pki_;
  TempDir dir_;
  std::string server_, key_, ca_;
};

// A static member that is not inline needs this one definition outside the class; it stays null
// until SetUpTestSuite runs.
testpki::StandardPki* TlsConfigFiles::pki_ = nullptr;

// Only the part after the last dot of the file name counts, in any case. So "tls.json.bak" is
// unknown, the dot in "conf.d/tls" belongs to the directory, and a file called just ".json" is
// JSON, although std::filesystem would see no extension there. The .ini and .conf names are read
// as TOML.
TEST_F(TlsConfigFiles, DecoderChosenByLowerCasedExtensionOfTheFileName) {
  const std::string json = MinimalJson();
  const std::string yaml = "tlscommon:\n  Certificates:\n    - Certificate: " + server_ + "\n";
  const std::string toml = "[[Certificates]]\nCertificate = \"" + server_ + "\"\n";
  const std::string xml = "<serverTls><certs><cert path=\"" + server_ + "\"/></certs></serverTls>";
  struct Case {
    std::string name;
    // A reference to one of the four strings above, which therefore have to outlive this array.
    const std::string& content;
  } loads[] = {
      {"tls.json", json}, {"tls.JSON", json}, {"tls.Json", json}, {"tls.yaml", yaml},
      {"tls.yml", yaml},  {"tls.YML", yaml},  {"tls.toml", toml}, {"tls.ini", toml},
      {"tls.conf", toml}, {"tls.xml", xml},   {"tls.XmL", xml},   {".json", json},
  };
  for (const auto& c : loads) {
    auto s = tarvex::NewServer(dir_.Write("ext/" + c.name, c.content));
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    // Stops the test before the list is dereferenced on the next line; a missing list would make
    // that access undefined.
    ASSERT_TRUE((*s)->Certs) << c.name;
    EXPECT_EQ((*s)->Certs->at(0).Certificate, server_) << c.name;
  }
  // The content is the JSON that loads under the names above, so the file name is the only thing
  // that can cause these refusals.
  for (const std::string name : {"tls.json.bak", "tls", "conf.d/tls", "tls.", "tls.jsn"}) {
    auto s = tarvex::NewServer(dir_.Write("ext/" + name, json));
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error(), tarvex::ErrUnknownConfType) << name;
    EXPECT_EQ(s.error().message(), "unknown TLS configuration format");
  }
}

// The order shows in which error wins: missing.bak has an unknown extension, yet the result is the
// failure to open it, not ErrUnknownConfType.
TEST_F(TlsConfigFiles, ReadingComesBeforeTheExtension) {
  auto missing = tarvex::NewServer(dir_.Path("missing.bak"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsNotExist(missing.error())) << missing.error().message();
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.Path("missing.bak") + ": No such file or directory");

  // A directory can be opened but not read, so the message begins with "read" where a missing file
  // gives "open". The .json name makes sure the extension is not the reason.
  std::filesystem::create_directories(dir_.path() / "dir.json");
  auto directory = tarvex::NewServer(dir_.Path("dir.json"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir_.Path("dir.json") + ": Is a directory");

  auto empty = tarvex::NewServer("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty path");
}

TEST_F(TlsConfigFiles, RefusesHugeAndBinaryFiles) {
  // Exactly the limit is read; one byte more is refused before decoding.
  std::string atLimit = MinimalJson();
  // JSON allows white space after the value, so the padding changes the size and nothing else.
  atLimit.resize(tarvex::MaxTlsConfigSize, ' ');
  EXPECT_TRUE(tarvex::NewServer(Json(atLimit)));
  // One more space makes 1048577 bytes. The expected text spells out the limit, so a change of
  // MaxTlsConfigSize has to be repeated there.
  auto huge = tarvex::NewServer(Json(atLimit + " "));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("larger than 1048576 bytes"), std::string::npos)
      << huge.error().message();

  std::string binary;
  // 131 is odd, so i * 131 modulo 256 runs through all 256 byte values before repeating: 0, 131,
  // 6, 137 and so on. The 4096 bytes hold that sequence 16 times, starting with a NUL.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131) & 0xff);
  for (const std::string ext : {".json", ".yaml", ".toml", ".xml"}) {
    auto s = tarvex::NewServer(dir_.Write("binary" + ext, binary));
    EXPECT_FALSE(s) << ext;
  }
}

TEST_F(TlsConfigFiles, AbsentPolicyBecomesRequireAnyClientCert) {
  // Leaving the key out and giving null must both lead to the default. An empty string does not:
  // it counts as given and fails validation, as ValidationLines shows.
  for (const std::string policy : {"", R"(,"auth_policy":null)"}) {
    auto s = tarvex::NewServer(Json(R"({"certs":[{"cert":")" + server_ + "\"}]" + policy + "}"));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->AuthEnforce, "RequireAnyClientCert");
  }
  // These five names are accepted and must come through unchanged, so the default never replaces a
  // given policy.
  for (const std::string policy : {"NoClientCert", "RequestClientCert", "RequireAnyClientCert",
                                   "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"}) {
    auto s = tarvex::NewServer(
        Json(R"({"certs":[{"cert":")" + server_ + R"("}],"auth_policy":")" + policy + "\"}"));
    ASSERT_TRUE(s) << policy << ": " << s.error().message();
    EXPECT_EQ((*s)->AuthEnforce, policy);
  }
}

// Builds one expected validation line from the full path of the field, its last part and the rule
// that failed. For a list entry the name keeps its index: Line("TlsServer.TlsCommon.CACerts[1]",
// "CACerts[1]", "file") names the second CA path.
std::string Line(const std::string& key, const std::string& name, const std::string& tag) {
  return "Key: '" + key + "' Error:Field validation for '" + name + "' failed on the '" + tag +
         "' tag";
}

// Missing and empty are treated differently by rule. A missing pair list fails "required" while []
// passes, and an empty Certificate fails "required" while a Key that is present but empty fails
// "file", because only an absent key is optional.
TEST_F(TlsConfigFiles, ValidationLines) {
  // An existing path that is not a regular file, to show that the "file" rule asks for more than
  // existence.
  std::filesystem::create_directories(dir_.path() / "adir");
  const std::string adir = dir_.Path("adir");
  const std::string none = dir_.Path("none.pem");
  // A valid pair list to splice into other bodies, so that the setting under test is the only one
  // that can fail.
  const std::string certs = R"("certs":[{"cert":")" + server_ + R"("}])";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: valid
  } cases[] = {
      {"no certs", "{}", Line("TlsServer.TlsCommon.Certs", "Certs", "required")},
      {"certs null", R"({"certs":null})", Line("TlsServer.TlsCommon.Certs", "Certs", "required")},
      {"empty certs pass here", R"({"certs":[]})", ""},
      {"empty certificate", R"({"certs":[{"cert":""}]})",
       Line("TlsServer.TlsCommon.Certs[0].Certificate", "Certificate", "required")},
      {"certificate missing from the pair", R"({"certs":[{"key":")" + key_ + "\"}]}",
       Line("TlsServer.TlsCommon.Certs[0].Certificate", "Certificate", "required")},
      {"certificate is a directory", R"({"certs":[{"cert":")" + adir + "\"}]}",
       Line("TlsServer.TlsCommon.Certs[0].Certificate", "Certificate", "file")},
      {"key present but empty", R"({"certs":[{"cert":")" + server_ + R"(","key":""}]})",
       Line("TlsServer.TlsCommon.Certs[0].Key", "Key", "file")},
      {"key given", R"({"certs":[{"cert":")" + server_ + R"(","key":")" + key_ + "\"}]}", ""},
      {"second ca bundle missing",
       "{" + certs + R"(,"ca_certs":[")" + ca_ + R"(",")" + none + "\"]}",
       Line("TlsServer.TlsCommon.CACerts[1]", "CACerts[1]", "file")},
      {"empty policy", "{" + certs + R"(,"auth_policy":""})",
       Line("TlsServer.AuthEnforce", "AuthEnforce", "oneof")},
      {"policy in lower case", "{" + certs + R"(,"auth_policy":"requireanyclientcert"})",
       Line("TlsServer.AuthEnforce", "AuthEnforce", "oneof")},
      {"the short alias is no policy name", "{" + certs + R"(,"auth_policy":"RequireAnyCert"})",
       Line("TlsServer.AuthEnforce", "AuthEnforce", "oneof")},
      {"client bundle missing", "{" + certs + R"(,"client_ca_certs":[")" + none + "\"]}",
       Line("TlsServer.ClientCaCerts[0]", "ClientCaCerts[0]", "file")},
      {"every failure, in field order",
       R"({"certs":[{"cert":")" + server_ + R"("},{"cert":")" + adir + R"(","key":""}],
           "ca_certs":[")" +
           none + R"("],"auth_policy":"x","client_ca_certs":[")" + adir + "\"]}",
       Line("TlsServer.TlsCommon.Certs[1].Certificate", "Certificate", "file") + "\n" +
           Line("TlsServer.TlsCommon.Certs[1].Key", "Key", "file") + "\n" +
           Line("TlsServer.TlsCommon.CACerts[0]", "CACerts[0]", "file") + "\n" +
           Line("TlsServer.AuthEnforce", "AuthEnforce", "oneof") + "\n" +
           Line("TlsServer.ClientCaCerts[0]", "ClientCaCerts[0]", "file")},
  };
  // The whole message is compared, so an extra or missing line fails too. Several failures are
  // joined by single line feeds without one at the end: shared settings first, then the policy,
  // then the client bundles. In the last case the first pair is valid, hence the index Certs[1].
  for (const auto& c : cases) {
    auto s = tarvex::NewServer(Json(c.body));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

// Shows what the lenient decoders pass on to validation: certificates at the top level of YAML
// were ignored, so the list is missing, and so is the list of an empty XML certs element.
TEST_F(TlsConfigFiles, ValidationLinesOfOtherEncodings) {
  auto yaml = tarvex::NewServer(
      dir_.Write("top.yaml", "Certificates:\n  - Certificate: " + server_ + "\n"));
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().message(), Line("TlsServer.TlsCommon.Certs", "Certs", "required"));

  // The line feed in front of the path is kept as part of the text, so the path names no file
  // although ca_ itself exists.
  auto xml = tarvex::NewServer(dir_.Write("ws.xml", "<serverTls><certs><cert path=\"" + server_ +
                                                        "\"/></certs><caCerts><caCert>\n" + ca_ +
                                                        "</caCert></caCerts></serverTls>"));
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().message(), Line("TlsServer.TlsCommon.CACerts[0]", "CACerts[0]", "file"));

  auto emptyXml = tarvex::NewServer(dir_.Write("e.xml", "<serverTls><certs/></serverTls>"));
  ASSERT_FALSE(emptyXml);
  EXPECT_EQ(emptyXml.error().message(), Line("TlsServer.TlsCommon.Certs", "Certs", "required"));
}

// Paths are checked as written: "~" is literal for validation, relative to the working dir.
TEST_F(TlsConfigFiles, PathsAreValidatedAsWritten) {
  // The working directory belongs to the whole process, so it is saved here and put back before
  // any assertion can leave the test early.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // Creates a real directory called "~" inside the working directory. The load below succeeds only
  // if the tilde is taken as a name and not as the home directory.
  dir_.Write("~/literal.pem", pki_->serverLeaf.PemWithKey());
  auto literal = tarvex::NewServer(Json(R"({"certs":[{"cert":"~/literal.pem"}]})"));
  auto relative = tarvex::NewServer(Json(R"({"certs":[{"cert":"server.pem"}]})"));
  auto homeOnly = tarvex::NewServer(Json(R"({"certs":[{"cert":"~/no-such-tarvex-file.pem"}]})"));
  // All three loads must come before this line, because their relative paths are resolved against
  // the temporary directory.
  std::filesystem::current_path(cwd);

  EXPECT_TRUE(literal) << literal.error().message();
  EXPECT_TRUE(relative) << relative.error().message();
  ASSERT_FALSE(homeOnly);
  EXPECT_EQ(homeOnly.error().message(),
            Line("TlsServer.TlsCommon.Certs[0].Certificate", "Certificate", "file"));
}

TEST_F(TlsConfigFiles, ANullPairIsRefusedAtLoadTime) {
  auto json = tarvex::NewServer(Json(R"({"certs":[null]})"));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "json: certs[0]: a certificate pair is null");
  auto yaml = tarvex::NewServer(dir_.Write("null.yaml", "tlscommon:\n  Certificates:\n  - null\n"));
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().message(), "yaml: line 3: Certificates[0]: a certificate pair is null");
}

TEST_F(TlsConfigFiles, ClientCaBundlesAreSortedIntoRootsAndIntermediates) {
  // A leaf, a block typed in mixed case and a key are all left out; order is kept.
  std::string mixedCase = pki_->otherRoot.Pem();
  // The search is case-sensitive, so the first call changes the BEGIN label and the second, no
  // longer finding that one, changes the END label. The count 11 is the length of "CERTIFICATE".
  // Both labels must agree, or the block would be malformed instead of just typed differently.
  mixedCase.replace(mixedCase.find("CERTIFICATE"), 11, "Certificate");
  mixedCase.replace(mixedCase.find("CERTIFICATE"), 11, "Certificate");
  const std::string bundle1 =
      dir_.Write("b1.pem", "leading text\n" + pki_->clientLeaf.Pem() + pki_->intermediate.Pem() +
                               mixedCase + pki_->root.Pem() + pki_->clientLeaf.key().Pkcs8Pem());
  // No final line feed: the next bundle still starts on a line of its own.
  std::string lastPem = pki_->otherRoot.Pem();
  lastPem.pop_back();
  const std::string bundle2 = dir_.Write("sub/b2.pem", lastPem);
  // Another spelling of the path of b2.pem. The file must be found through it, while the stored
  // setting keeps the ".." and the double slash.
  const std::string written = dir_.path().string() + "/sub/../sub//b2.pem";

  auto s =
      tarvex::NewServer(Json("{\"certs\":[{\"cert\":\"" + server_ + "\"}],\"client_ca_certs\":[\"" +
                             bundle1 + "\",\"" + written + "\"]}"));
  ASSERT_TRUE(s) << s.error().message();
  const TlsServer& server = **s;
  // The parentheses around Texts keep the preprocessor from splitting the argument at the comma
  // between the braces.
  EXPECT_EQ(server.ClientCaCerts, (Texts{bundle1, written})) << "configured paths stay as written";

  // The first bundle gives root and the second otherRoot. Had the mixed-case block been accepted,
  // otherRoot would have come before root, since it stands earlier in the first bundle. The size
  // is asserted so that the indexing below stays in range.
  ASSERT_EQ(server.clientRootsSingle.size(), 2u);
  // X509_cmp returns 0 for equal certificates, which allows comparing the loaded object with the
  // separate one in pki_.
  EXPECT_EQ(X509_cmp(server.clientRootsSingle[0].get(), pki_->root.get()), 0);
  EXPECT_EQ(X509_cmp(server.clientRootsSingle[1].get(), pki_->otherRoot.get()), 0);
  ASSERT_EQ(server.clientIntermediatesSingle.size(), 1u);
  EXPECT_EQ(X509_cmp(server.clientIntermediatesSingle[0].get(), pki_->intermediate.get()), 0);
  ASSERT_TRUE(server.clientRoots && server.clientIntermediates);
  // The optional pools must hold the same entries in the same order as the plain lists.
  EXPECT_EQ(*server.clientRoots, server.clientRootsSingle);
  EXPECT_EQ(*server.clientIntermediates, server.clientIntermediatesSingle);

  // The options must carry the same pools as the server record and an empty DNSName. The usages
  // are compared as a vector, so their order counts as well.
  const auto& opts = server.clientAuthOpts;
  EXPECT_EQ(opts.DNSName, "");
  EXPECT_EQ(opts.Roots, server.clientRoots);
  EXPECT_EQ(opts.Intermediates, server.clientIntermediates);
  using tarvex::ExtKeyUsage;
  EXPECT_EQ(opts.KeyUsages,
            (std::vector<ExtKeyUsage>{ExtKeyUsage::ClientAuth, ExtKeyUsage::ServerAuth,
                                      ExtKeyUsage::MicrosoftServerGatedCrypto,
                                      ExtKeyUsage::NetscapeServerGatedCrypto}));
}

// Absent is not the same as empty here: with no bundle named, the pools have no value at all,
// while the four key usages are set regardless.
TEST_F(TlsConfigFiles, WithoutClientCaBundlesThePoolsStayAbsent) {
  auto s = tarvex::NewServer(Json(MinimalJson()));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->clientRoots);
  EXPECT_FALSE((*s)->clientIntermediates);
  EXPECT_FALSE((*s)->clientAuthOpts.Roots);
  EXPECT_FALSE((*s)->clientAuthOpts.Intermediates);
  EXPECT_EQ((*s)->clientAuthOpts.KeyUsages.size(), 4u);
}

TEST_F(TlsConfigFiles, ClientCaBundleErrors) {
  std::string badPem = "-----BEGIN CERTIFICATE-----\n";
  // A well-formed block whose content is not a certificate is an error...
  const std::string notCert = dir_.Write("notcert.pem", pki_->root.key().Pkcs8Pem());
  {
    std::string pem = pki_->root.key().Pkcs8Pem();
    // Relabels a key block as a certificate in two steps, BEGIN and then END. "PRIVATE KEY" and
    // "CERTIFICATE" both have 11 characters. The base64 body stays valid, so the block is read as
    // PEM and fails only when its content is parsed as a certificate.
    pem.replace(pem.find("PRIVATE KEY"), 11, "CERTIFICATE");
    pem.replace(pem.find("PRIVATE KEY"), 11, "CERTIFICATE");
    dir_.Write("keyascert.pem", pem);
  }
  auto s =
      tarvex::NewServer(Json("{\"certs\":[{\"cert\":\"" + server_ + "\"}],\"client_ca_certs\":[\"" +
                             dir_.Path("keyascert.pem") + "\"]}"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("x509: malformed certificate"), std::string::npos)
      << s.error().message();

  // ...while text that holds no well-formed block gives no certificates and no error.
  dir_.Write("garbage.pem", badPem + "!!!! not base64 !!!!\n-----END CERTIFICATE-----\n");
  // The second bundle is a well-formed key block with its own label, which is skipped by type.
  // Neither bundle yields a certificate, and the load must still succeed.
  auto garbage =
      tarvex::NewServer(Json("{\"certs\":[{\"cert\":\"" + server_ + "\"}],\"client_ca_certs\":[\"" +
                             dir_.Path("garbage.pem") + "\",\"" + notCert + "\"]}"));
  ASSERT_TRUE(garbage) << garbage.error().message();
  // An empty list together with a present pool is the third state, besides a filled pool and the
  // absent one of a configuration that names no bundle.
  EXPECT_TRUE((*garbage)->clientRootsSingle.empty());
  EXPECT_TRUE((*garbage)->clientRoots.has_value()) << "a named bundle makes the pool present";
}

TEST(TlsPolicy, NamesMatchExactly) {
  using tarvex::ClientAuthType;
  EXPECT_EQ(tarvex::ParseClientAuthType("NoClientCert"), ClientAuthType::NoClientCert);
  EXPECT_EQ(tarvex::ParseClientAuthType("RequestClientCert"), ClientAuthType::RequestClientCert);
  EXPECT_EQ(tarvex::ParseClientAuthType("RequireAnyClientCert"),
            ClientAuthType::RequireAnyClientCert);
  EXPECT_EQ(tarvex::ParseClientAuthType("VerifyClientCertIfGiven"),
            ClientAuthType::VerifyClientCertIfGiven);
  EXPECT_EQ(tarvex::ParseClientAuthType("RequireAndVerifyClientCert"),
            ClientAuthType::RequireAndVerifyClientCert);
  // No trimming, no case folding, no numbers and no short alias. The empty string is refused too:
  // the default for an absent policy belongs to loading, not to this function.
  for (const char* bad : {"", "noclientcert", "RequireAnyCert", " NoClientCert", "4"}) {
    EXPECT_FALSE(tarvex::ParseClientAuthType(bad)) << bad;
  }
}

}  // namespace
