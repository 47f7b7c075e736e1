#include "tarvex/vmlist_json.hpp"

#include <gtest/gtest.h>

#include "fuzz/vmlist_oracle.hpp"
#include "tarvex/consts.hpp"
#include "tarvex/errs.hpp"
#include "tls/consts.hpp"
#include "tls/errs.hpp"

namespace {

using tarvex::DecodeVmList;
using tarvex::EncodeVmList;

constexpr const char* kZeroUuid = "00000000-0000-0000-0000-000000000000";

std::string Canonical(std::string_view in) {
  auto d = DecodeVmList(in);
  if (!d) return "ERROR: " + d.error().message();
  if (!*d) return "NULL";
  return EncodeVmList(**d);
}

TEST(VmListJson, CanonicalForm) {
  const std::string emptyHv = R"("hv":{"name":"","fqdn":"","version":0,"type":""})";
  struct Case {
    std::string in, want;
  } cases[] = {
      // Every key written, absent values as null, members in declaration order.
      {R"({})", R"({"version":"",)" + emptyHv + R"(,"vms":null})"},
      {R"({"vms":{}})", R"({"version":"",)" + emptyHv + R"(,"vms":{}})"},
      {R"({"vms":{"a":{}}})", R"({"version":"",)" + emptyHv +
                                  R"(,"vms":{"a":{"name":"","title":null,"uuid":")" + kZeroUuid +
                                  R"(","id":null,"desc":null,"dom_spec":null}}})"},
      {R"({"vms":{"gone":null}})", R"({"version":"",)" + emptyHv + R"(,"vms":{"gone":null}})"},
      // A full document, unknown members dropped, "vms" sorted by byte order, UUID lower-cased.
      {R"({"extra":[1,{"x":null}],"hv":{"type":"libvirt","fqdn":"h1.example","name":"h1",)"
       R"("version":9000000},"version":"1.0","vms":{"b":{"name":"b","uuid":)"
       R"("6BA7B810-9DAD-11D1-80B4-00C04FD430C8","id":18446744073709551615,"title":"",)"
       R"("desc":"d","dom_spec":"PGRvbWFpbi8+"},"B":{"name":"B","uuid":null}}})",
       R"({"version":"1.0","hv":{"name":"h1","fqdn":"h1.example","version":9000000,)"
       R"("type":"libvirt"},"vms":{"B":{"name":"B","title":null,"uuid":")" +
           std::string(kZeroUuid) +
           R"(","id":null,"desc":null,"dom_spec":null},"b":{"name":"b","title":"",)"
           R"("uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","id":18446744073709551615,)"
           R"("desc":"d","dom_spec":"PGRvbWFpbi8+"}}})"},
      // Names match regardless of case; a repeated key takes its last value.
      {R"({"VERSION":"a","Version":"b","HV":{"NAME":"x","name":"y","Name":"z"}})",
       R"({"version":"b","hv":{"name":"z","fqdn":"","version":0,"type":""},"vms":null})"},
      // The long s and the Kelvin sign fold to s and k.
      {"{\"ver\xC5\xBFion\":\"v\"}", R"({"version":"v",)" + emptyHv + R"(,"vms":null})"},
      // A repeated VM key starts the record over; null clears optional fields.
      {R"({"vms":{"a":{"title":"t","desc":"x"},"a":{"name":"n"}}})",
       R"({"version":"",)" + emptyHv + R"(,"vms":{"a":{"name":"n","title":null,"uuid":")" +
           kZeroUuid + R"(","id":null,"desc":null,"dom_spec":null}}})"},
      {R"({"vms":{"a":{"title":"t","title":null,"id":5,"id":null}}})",
       R"({"version":"",)" + emptyHv + R"(,"vms":{"a":{"name":"","title":null,"uuid":")" +
           kZeroUuid + R"(","id":null,"desc":null,"dom_spec":null}}})"},
      // Escaping: HTML-sensitive characters, line separators, control bytes.
      {R"({"version":"<a&b>\u2028\u2029\u0001\t\"\\/"})",
       R"({"version":"\u003ca\u0026b\u003e\u2028\u2029\u0001\t\"\\/",)" + emptyHv +
           R"(,"vms":null})"},
      {"null", "NULL"},
      {" null ", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.want) << c.in;
}

TEST(VmListJson, UuidForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string form :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = tarvex::Uuid::Parse(form);
    ASSERT_TRUE(u) << form << ": " << u.error().message();
    EXPECT_EQ(u->String(), want);
  }
  struct Bad {
    std::string in, error;
  } bad[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"", "invalid UUID length: 0"},
      {"urx:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urx:uuid:\""},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const auto& b : bad) {
    auto u = tarvex::Uuid::Parse(b.in);
    ASSERT_FALSE(u) << b.in;
    EXPECT_EQ(u.error().message(), b.error);
    // The same text inside a document makes the document undecodable with the same error.
    auto d = DecodeVmList(R"({"vms":{"a":{"uuid":")" + b.in + R"("}}})");
    ASSERT_FALSE(d) << b.in;
    EXPECT_EQ(d.error().message(), b.error);
  }
}

TEST(VmListJson, Base64) {
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"),
                            std::string("abc"), std::string("\0\xff\x10", 3)}) {
    auto enc = tarvex::Base64Encode(bytes);
    auto dec = tarvex::Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
  }
  EXPECT_EQ(tarvex::Base64Encode("<domain/>"), "PGRvbWFpbi8+");
  for (std::string bad : {"PGRvbWFpbi8", "PGRv=WFp", "PG==bWFp", "PGRvbWFpbi8-",
                          "P===", "PGRvbWFp\nbi8+", "PGRvbWFpbi8+====", "==", "PG=a"}) {
    auto dec = tarvex::Base64Decode(bad);
    EXPECT_FALSE(dec) << bad;
    if (!dec) {
      EXPECT_TRUE(dec.error().message().starts_with("illegal base64 data at input byte "));
    }
  }
  // Empty but present stays distinct from absent.
  EXPECT_NE(Canonical(R"({"vms":{"a":{"dom_spec":""}}})").find(R"("dom_spec":"")"),
            std::string::npos);
}

TEST(VmListJson, UndecodableDocuments) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {R"({"version":1})", "json: cannot decode number into field VmList.version of type string"},
      {R"({"hv":{"version":"1"}})",
       "json: cannot decode string into field Hypervisor.hv.version of type uint32"},
      {R"({"hv":{"version":-1}})",
       "json: cannot decode number -1 into field Hypervisor.hv.version of type uint32"},
      {R"({"hv":{"version":4294967296}})",
       "json: cannot decode number 4294967296 into field Hypervisor.hv.version of type uint32"},
      {R"({"hv":{"version":1.0}})",
       "json: cannot decode number 1.0 into field Hypervisor.hv.version of type uint32"},
      {R"({"hv":{"version":1e3}})",
       "json: cannot decode number 1e3 into field Hypervisor.hv.version of type uint32"},
      {R"({"vms":{"a":{"id":18446744073709551616}}})",
       "json: cannot decode number 18446744073709551616 into field VM.vms.id of type uint64"},
      {R"({"vms":{"a":{"id":-0}}})",
       "json: cannot decode number -0 into field VM.vms.id of type uint64"},
      {R"({"vms":[]})",
       "json: cannot decode array into field VmList.vms of type map[string]*tarvex.VM"},
      {R"({"vms":{"a":"x"}})",
       "json: cannot decode string into field VmList.vms of type tarvex.VM"},
      {R"({"hv":true})", "json: cannot decode bool into field VmList.hv of type tarvex.Hypervisor"},
      {R"({"vms":{"a":{"name":{"x":1}}}})",
       "json: cannot decode object into field VM.vms.name of type string"},
      {R"([])", "json: cannot decode array into value of type tarvex.VmList"},
      {R"("doc")", "json: cannot decode string into value of type tarvex.VmList"},
      {R"(3)", "json: cannot decode number into value of type tarvex.VmList"},
      {R"({"vms":{"a":{"dom_spec":"!!!!"}}})", "illegal base64 data at input byte 0"},
      // The first misfit wins, even when another follows.
      {R"({"version":1,"hv":{"version":"x"}})",
       "json: cannot decode number into field VmList.version of type string"},
  };
  for (const auto& c : cases) {
    auto d = DecodeVmList(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.error) << c.in;
  }
}

TEST(VmListJson, MalformedInputNeverCrashes) {
  std::string deep(100000, '[');
  std::string deepObj;
  for (int i = 0; i < 1000; ++i) deepObj += R"({"x":)";
  for (std::string in : {std::string(""), std::string("{"), std::string(R"({"version":"a")"),
                         std::string(R"({"version":"a"} x)"), std::string("\xff"),
                         std::string(R"({"hv":{"version":1}})") + std::string(1, '\0'), deep,
                         R"({"extra":)" + deep, deepObj}) {
    auto d = DecodeVmList(in);
    EXPECT_FALSE(d) << in.substr(0, 40);
    if (!d) {
      EXPECT_TRUE(d.error().message().starts_with("invalid JSON document at byte "));
    }
  }
  // A syntax error wins over an earlier misfit value.
  auto d = DecodeVmList(R"({"version":1,)");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("invalid JSON document"));
}

// Agents may add members of their own, holding anything, at any level: the document decodes as
// if they were not there.
TEST(VmListJson, UnknownMembersOfEveryKindAreIgnored) {
  const std::string plain =
      R"({"version":"1","hv":{"name":"h","fqdn":"h.example","version":2,"type":"hv"},)"
      R"("vms":{"a":{"name":"a","title":"T","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
      R"("id":3,"desc":null,"dom_spec":"PGRvbWFpbi8+"}}})";
  const std::string want = Canonical(plain);
  ASSERT_EQ(want.find("ERROR"), std::string::npos) << want;
  std::string nested = "0";
  for (int i = 0; i < 60; ++i) nested = (i % 2 ? "[" : R"({"n":)") + nested + (i % 2 ? "]" : "}");
  const std::string values[] = {
      "{}",
      R"({"site":"x"})",
      R"({"hv":{"name":1},"vms":[]})",
      "[]",
      R"([{"a":[null]},2])",
      "null",
      R"("text")",
      "-1.5e3",
      "true",
      nested,
  };
  // Where a member can go: first in the document, in "hv", in a VM, and last in the document.
  const std::pair<std::string, std::string> places[] = {
      {"{", "{\"extra\":%s,"},
      {"\"hv\":{", "\"hv\":{\"meta\":%s,"},
      {"\"a\":{", "\"a\":{\"Unknown\":%s,"},
      {"}}}", "}},\"zzz\":%s}"},
  };
  for (const auto& value : values) {
    for (const auto& [at, with] : places) {
      std::string doc = plain;
      std::string insert = with;
      insert.replace(insert.find("%s"), 2, value);
      doc.replace(doc.find(at), at.size(), insert);
      EXPECT_EQ(Canonical(doc), want) << doc;
      EXPECT_EQ(tarvex::oracle::CheckDecoding(doc), std::nullopt) << doc;
    }
  }
  // Past the nesting limit the document is refused as a limit error, wherever the depth is.
  std::string tooDeep = "0";
  for (int i = 0; i < 70; ++i) tooDeep = "[" + tooDeep + "]";
  auto d = DecodeVmList(R"({"extra":)" + tooDeep + "}");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("invalid JSON document at byte "))
      << d.error().message();
}

// Invalid UTF-8 never costs the document: each byte that starts no valid sequence becomes U+FFFD,
// in texts and in member names alike, and so does each escaped surrogate that is not half of a
// pair.
TEST(VmListJson, InvalidUtf8IsReplaced) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string title, want;
  } cases[] = {
      {"ok\xC3\xA9", "ok\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},  // never a lead byte
      {"a\x80\xBF"
       "b",
       "a" + r + r + "b"},                                // lone continuations
      {"a\xE2\x82", "a" + r + r},                         // truncated at the end
      {"a\xE2\x82z", "a" + r + r + "z"},                  // truncated inside
      {"\xC0\xAF", r + r},                                // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                        // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                        // a surrogate in UTF-8
      {"\xF4\x90\x80\x80", r + r + r + r},                // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},           // a valid emoji stays
      {R"(\ud800)", r},                                   // lone high escape
      {R"(\udc00x)", r + "x"},                            // lone low escape
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},            // a pair stays a pair
      {R"(\ud800\ud83d\ude00)", r + "\xF0\x9F\x98\x80"},  // lone, then a pair
      {R"(\ude00\ud83d)", r + r},                         // reversed halves
      {R"(\\ud800)", R"(\ud800)"},                        // an escaped backslash
      {R"(\\\ud800)", "\\" + r},                          // then a real escape
  };
  for (const auto& c : cases) {
    const std::string doc =
        "{\"hv\":{\"name\":\"h\xFF\"},\"vms\":{\"v\xFF\":{\"name\":\"v\",\"title\":\"" + c.title +
        "\"}}}";
    auto d = DecodeVmList(doc);
    ASSERT_TRUE(d && *d) << c.title << ": " << (d ? "null" : d.error().message());
    const auto& list = **d;
    EXPECT_EQ(list.HV.Name, "h" + r);
    ASSERT_EQ(list.VMs.count("v" + r), 1u) << c.title;
    EXPECT_EQ(list.VMs.at("v" + r)->Title, c.want) << c.title;
    EXPECT_EQ(tarvex::oracle::CheckDecoding(doc), std::nullopt) << c.title;
    // The dump form keeps U+FFFD itself, and decoding it again changes nothing.
    EXPECT_EQ(Canonical(EncodeVmList(list)), EncodeVmList(list));
  }
  // A member name made of a known key and an odd byte is some other, unknown member.
  EXPECT_EQ(Canonical("{\"vers\xFFion\":\"x\"}"), Canonical("{}"));
  // Escapes keep their length, so byte offsets in syntax errors still point into the input.
  auto bad = DecodeVmList(R"({"a":"\ud800",})");
  auto same = DecodeVmList(R"({"a":"abcdef",})");
  ASSERT_FALSE(bad);
  ASSERT_FALSE(same);
  EXPECT_EQ(bad.error().message(), same.error().message());
}

// The plain reading of the fuzz target agrees with the decoder on documents of every shape.
TEST(VmListJson, AgreesWithAPlainReading) {
  const std::string docs[] = {
      "null",
      "{}",
      "[]",
      R"({"vms":null})",
      R"({"vms":{"a":null,"b":{}}})",
      R"({"hv":null,"version":null})",
      R"({"HV":{"NAME":"x","Fqdn":"f","VERSION":4294967295,"tYpE":"libvirt"}})",
      R"({"hv":{"version":4294967296}})",
      R"({"hv":{"version":-1}})",
      R"({"vms":{"a":{"id":18446744073709551615,"uuid":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}}})",
      R"({"vms":{"a":{"uuid":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}}})",
      R"({"vms":{"a":{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c"}}})",
      R"({"vms":{"a":{"dom_spec":"PGRvbWFpbi8+","desc":"","title":null}}})",
      R"({"vms":{"a":{"dom_spec":"PGRvbWFpbi8"}}})",
      R"({"vms":{"a":{"dom_spec":""}}})",
      R"({"vms":{"a":{"name":["x"]}}})",
      R"({"vms":{"a":{"name":{}}}})",
      R"({"vms":{"a":7}})",
      R"({"version":{"deep":{"er":[1,2,{"x":null}]}}})",
      R"({"hv":{"type":{}}})",
      R"({"extra":{"a":{"b":{"c":{}}}},"hv":{"x":{"y":[]}},"vms":{"a":{"z":{"w":null}}}})",
      "{\"vms\":{\"\xC3\":{\"title\":\"\xE2\x28\xA1\"}}}",
      R"({"version":"\udfff\ud800"})",
      R"({"version":"a",})",
      R"({"version":"a"} {})",
      "{\"vms\":{\"a\":{\"id\":1.5}}}",
  };
  for (const auto& doc : docs) {
    EXPECT_EQ(tarvex::oracle::CheckDecoding(doc), std::nullopt) << doc;
  }
}

TEST(VmListJson, EncodingRepairsInvalidUtf8) {
  tarvex::VmList l;
  l.Version =
      "a\xff"
      "b\xc3\xa9";
  l.HV.Name = "\xe2\x80";
  std::string out = EncodeVmList(l);
  EXPECT_NE(out.find(R"("version":"a\ufffdb)"
                     "\xc3\xa9"
                     R"(")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("name":"\ufffd\ufffd")"), std::string::npos) << out;
  // Decoding that gives the replacement character itself, and the form is then stable.
  auto back = DecodeVmList(out);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Version,
            "a\xef\xbf\xbd"
            "b\xc3\xa9");
  EXPECT_EQ(Canonical(Canonical(out)), Canonical(out));
}

// What decoding may hold is counted as it goes: a document stays within its grant, or asks for
// more, and stops with an error when more is refused; what it decodes to is what the plain
// decoding gives.
TEST(VmListJson, DecodingStaysWithinItsBudget) {
  const std::string head = R"({"version":"1","hv":{"name":"hv01","type":"libvirt"},"vms":{)";
  std::string agentLike = head, tiny = head;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = "vm" + std::to_string(i);
    agentLike += (i ? "," : "") + std::string("\"") + n + R"(":{"name":")" + n +
                 R"(","title":"A guest of the benchmark fleet","uuid":")" + kZeroUuid +
                 R"(","id":7,"dom_spec":")" +
                 tarvex::Base64Encode("<domain type='kvm'><name>" + n + "</name>" +
                                      std::string(600, ' ') + "</domain>") +
                 R"("})";
    tiny += (i ? "," : "") + std::string("\"") + std::to_string(i) + "\":null";
  }
  agentLike += "}}";
  tiny += "}}";

  for (const std::string* doc : {&agentLike, &tiny}) {
    auto plain = DecodeVmList(*doc);
    ASSERT_TRUE(plain && *plain);

    tarvex::DecodeBudget generous;
    generous.granted = doc->size() * 12 / 5;
    std::size_t asked = 0;
    generous.grow = [&](std::size_t want) {
      asked = want;
      return true;
    };
    auto d = DecodeVmList(*doc, generous);
    ASSERT_TRUE(d && *d) << (d ? "" : d.error().message());
    EXPECT_EQ(EncodeVmList(**d), EncodeVmList(**plain));
    EXPECT_LE(generous.held, generous.granted);
    EXPECT_GT(generous.held, doc == &tiny ? 2000 * sizeof(tarvex::VM) : doc->size() / 2);

    tarvex::DecodeBudget strict;
    strict.granted = generous.held / 2;
    d = DecodeVmList(*doc, strict);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("the decoded document would hold more than the"),
              std::string::npos)
        << d.error().message();
  }
}

TEST(Hypervisor, SetIPAndParseIP) {
  tarvex::Hypervisor hv;
  hv.SetIP(tarvex::ParseIP("192.0.2.7"));
  ASSERT_TRUE(hv.GetIP());
  EXPECT_EQ(tarvex::IPString(*hv.GetIP()), "192.0.2.7");
  EXPECT_EQ((*hv.GetIP())[10], 0xFF);
  hv.SetIP(tarvex::ParseIP("2001:db8::1"));
  EXPECT_EQ(tarvex::IPString(*hv.GetIP()), "2001:db8::1");
  for (std::string notIp : {"host.example", "fe80::1%eth0", "", "1.2.3.4.5"}) {
    hv.SetIP(tarvex::ParseIP(notIp));
    EXPECT_FALSE(hv.GetIP()) << notIp;
  }
  // The address is never part of the JSON form.
  tarvex::VmList l;
  l.HV.SetIP(tarvex::ParseIP("192.0.2.7"));
  EXPECT_EQ(EncodeVmList(l).find("192"), std::string::npos);
}

TEST(Library, ConstantsAndErrorTexts) {
  unsigned char len[tarvex::AllocSize];
  tarvex::PutLength(0x01020304, len);
  EXPECT_EQ(len[0], 1);
  EXPECT_EQ(len[3], 4);
  EXPECT_EQ(tarvex::GetLength(len), 0x01020304u);
  EXPECT_EQ(tarvex::DefPort, 44333);
  EXPECT_EQ(tarvex::tlsVer, 772);
  EXPECT_EQ(tarvex::ErrIncompleteData.message(),
            "the amount of data written/received did not match expected size");
  EXPECT_EQ(tarvex::ErrNoValidCert.message(), "no valid leaf certificate was provided");
  EXPECT_EQ(tarvex::ErrNoCert.message(),
            "no leaf certificate(s) and/or matching private key(s) found/provided");
  EXPECT_EQ(tarvex::ErrUnknownConfType.message(), "unknown TLS configuration format");
  auto fqdn = tarvex::GetFqdn();
  ASSERT_TRUE(fqdn);
  for (char c : *fqdn) EXPECT_FALSE(c >= 'A' && c <= 'Z') << *fqdn;
}

}  // namespace
