/*
 * Decodes small domain XML texts with DecodeResources and compares the vCPU count and the memory
 * in MiB with the text expected. Failure comes at two levels: a text that is no domain, or is too
 * long, fails as a whole, while a bad value spoils just its own field and the other is still read.
 * Most tests therefore assert the outer result first and then pass a field through Show, which
 * turns absence, value and error into one string. Table cases share no state, so they can be added
 * or reordered freely. Messages are mostly compared in full, so rewording one in the decoder means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "domxml/resources.hpp"

namespace {

using domxml::DecodeResources;

// A field as one line: "absent", the value, or "error: " and its text.
std::string Show(const domxml::Field<std::uint32_t>& field) {
  // The order of these checks matters: the outer level says whether the element was there, the
  // inner one whether it was readable. Dereferencing an absent field, or taking the value of a
  // failed one, would be undefined behaviour.
  if (!field) return "absent";
  if (!*field) return "error: " + field->error().message();
  return std::to_string(**field);
}

// The body goes in verbatim, without escaping, so a case can hold entity references, CDATA, raw
// control bytes or repeated attributes.
std::string Domain(const std::string& body) {
  return "<domain type='kvm'>" + body + "</domain>";
}

// Shared by the vCPU and the memory element tables. The body must leave the document decodable,
// because both loops assert the outer result before they look at a field; texts that fail as a
// whole belong in NotADomain.
struct Case {
  const char* name;
  std::string body;  // the children of <domain>
  // Compared with the output of Show: a number in decimal, "absent", or "error: " followed by the
  // exact message.
  std::string want;
};

// A domain as libvirt's test driver writes it (virsh -c test:///default dumpxml test).
constexpr const char* kTestDomain = R"(<domain type='test' id='1'>
  <name>test</name>
  <uuid>6695eb01-f6a4-8304-79aa-97f2502e193f</uuid>
  <memory unit='KiB'>8388608</memory>
  <currentMemory unit='KiB'>2097152</currentMemory>
  <vcpu placement='static'>2</vcpu>
  <os>
    <type arch='i686'>hvm</type>
    <boot dev='hd'/>
  </os>
  <devices>
    <memballoon model='virtio'/>
  </devices>
</domain>
)";

// Besides the two values, this shows that the domain type is not restricted to kvm and that a
// newline after the root element is accepted. The memory is 2097152 KiB / 1024 = 2048 MiB.
TEST(DomxmlResources, ReadsLibvirtsOwnOutput) {
  auto decoded = DecodeResources(kTestDomain);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(Show(decoded->Vcpus), "2");
  EXPECT_EQ(Show(decoded->MemoryMiB), "2048");  // the current memory, not the 8 GiB maximum
}

TEST(DomxmlResources, Vcpus) {
  // The content is the maximum and the attribute current, when present, is the result, yet both
  // must be valid: current='2' over "x" is still an error. The upper limit applies to the result
  // alone, so 16384 passes with current='4', while current='10000' over 20000 is reported as the
  // current value. 18446744073709551616 is 2^64; it must be reported as out of range with its
  // digits intact, neither wrapped around nor called a non-integer.
  const Case cases[] = {
      {"content", "<vcpu placement='static'>4</vcpu>", "4"},
      {"current wins", "<vcpu placement='static' current='2'>4</vcpu>", "2"},
      {"current equal to the maximum", "<vcpu current='4'>4</vcpu>", "4"},
      {"current inside NetBox's range, maximum beyond", "<vcpu current='4'>16384</vcpu>", "4"},
      {"at NetBox's limit", "<vcpu>9999</vcpu>", "9999"},
      {"leading zeros", "<vcpu>0008</vcpu>", "8"},
      {"character reference", "<vcpu>&#49;&#x36;</vcpu>", "16"},
      {"CDATA", "<vcpu><![CDATA[8]]></vcpu>", "8"},
      {"split by a comment, read whole", "<vcpu>1<!-- x -->6</vcpu>", "16"},
      {"the first of two", "<vcpu>2</vcpu><vcpu>3</vcpu>", "2"},
      {"missing", "<memory>1048576</memory>", "absent"},
      {"only below <vcpus>, not a child of <domain>",
       "<vcpus><vcpu id='0' enabled='yes'>1</vcpu></vcpus>", "absent"},
      {"empty", "<vcpu/>", R"(error: <vcpu> "" is not a positive integer)"},
      {"zero", "<vcpu>0</vcpu>", R"(error: <vcpu> "0" is not a positive integer)"},
      {"negative", "<vcpu>-1</vcpu>", R"(error: <vcpu> "-1" is not a positive integer)"},
      {"plus sign", "<vcpu>+2</vcpu>", R"(error: <vcpu> "+2" is not a positive integer)"},
      {"leading blank", "<vcpu> 2</vcpu>", R"(error: <vcpu> " 2" is not a positive integer)"},
      {"trailing newline", "<vcpu>2\n</vcpu>", R"(error: <vcpu> "2\n" is not a positive integer)"},
      {"fraction", "<vcpu>2.0</vcpu>", R"(error: <vcpu> "2.0" is not a positive integer)"},
      {"hexadecimal", "<vcpu>0x10</vcpu>", R"(error: <vcpu> "0x10" is not a positive integer)"},
      {"non-ASCII digit", "<vcpu>\xd9\xa4</vcpu>",
       R"(error: <vcpu> "٤" is not a positive integer)"},
      {"an element inside", "<vcpu><n>4</n></vcpu>",
       "error: <vcpu> holds an element, not a positive integer"},
      {"beyond NetBox's range", "<vcpu>10000</vcpu>",
       "error: <vcpu> 10000 is beyond NetBox's 9999 vCPUs"},
      {"beyond 64 bits", "<vcpu>18446744073709551616</vcpu>",
       "error: <vcpu> 18446744073709551616 is beyond NetBox's 9999 vCPUs"},
      {"current beyond NetBox's range", "<vcpu current='10000'>20000</vcpu>",
       "error: <vcpu> current 10000 is beyond NetBox's 9999 vCPUs"},
      {"current above the maximum", "<vcpu current='8'>4</vcpu>",
       "error: <vcpu> current 8 is above the maximum 4"},
      {"current zero", "<vcpu current='0'>4</vcpu>",
       R"(error: <vcpu> current "0" is not a positive integer)"},
      {"current with blanks", "<vcpu current=' 2 '>4</vcpu>",
       R"(error: <vcpu> current " 2 " is not a positive integer)"},
      {"current empty", "<vcpu current=''>4</vcpu>",
       R"(error: <vcpu> current "" is not a positive integer)"},
      {"current good, maximum bad", "<vcpu current='2'>x</vcpu>",
       R"(error: <vcpu> "x" is not a positive integer)"},
      {"current twice", "<vcpu current='1' current='2'>4</vcpu>",
       "error: <vcpu> has its attribute current twice"},
  };
  // A failed ASSERT leaves the whole test, so later cases do not run, whereas a failed EXPECT lets
  // the loop go on. The name streamed into each message tells which row failed.
  for (const Case& c : cases) {
    auto decoded = DecodeResources(Domain(c.body));
    // Even rows that expect an error need the outer result to succeed, since a bad <vcpu> is
    // reported in its field. The streamed error() is evaluated only when the assertion fails, so
    // it is not called on a good result.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(Show(decoded->Vcpus), c.want) << c.name;
  }
}

TEST(DomxmlResources, MemoryUnits) {
  // The amount is kept as text so that rows can exceed 64 bits.
  struct Unit {
    const char* unit;  // nullptr: no unit attribute
    const char* amount;
    // The result is amount times unit divided by 1048576, rounded down: 1000 MB is 1000000000 /
    // 1048576 = 953.67, so 953. The limit is checked after conversion: 2147483647 is 2^31 - 1, and
    // 2199023255552 KiB is 2^41 KiB = 2^31 MiB, the first KiB amount beyond it. A result below 1
    // MiB is an error rather than 0, and the message names KiB even where the unit was left out.
    std::string want;
  } const cases[] = {
      {nullptr, "2097152", "2048"},  // KiB when no unit is given
      {"", "2097152", "2048"},       // as libvirt reads an empty one
      {"b", "1048576", "1"},
      {"bytes", "2097151", "1"},  // rounded down
      {"byte", "3145728", "3"},
      {"B", "1048576", "1"},
      {"KB", "1048576", "1000"},  // 10^3
      {"k", "1048576", "1024"},   // 2^10
      {"KiB", "1048576", "1024"},
      {"kib", "1048576", "1024"},  // units match without regard to case, as in libvirt
      {"MB", "1000", "953"},
      {"M", "512", "512"},
      {"MiB", "512", "512"},
      {"GB", "1", "953"},
      {"G", "2", "2048"},
      {"GiB", "2", "2048"},
      {"TB", "1", "953674"},
      {"T", "1", "1048576"},
      {"TiB", "1", "1048576"},
      {"PB", "1", "953674316"},
      {"P", "1", "1073741824"},
      {"PiB", "1", "1073741824"},
      {"EB", "1", "error: <memory> 1 EB is beyond NetBox's 2147483647 MiB"},
      {"E", "1", "error: <memory> 1 E is beyond NetBox's 2147483647 MiB"},
      {"EiB", "1", "error: <memory> 1 EiB is beyond NetBox's 2147483647 MiB"},
      {"MiB", "2147483647", "2147483647"},
      {"MiB", "2147483648", "error: <memory> 2147483648 MiB is beyond NetBox's 2147483647 MiB"},
      {"KiB", "2199023255551", "2147483647"},  // the last KiB below 2^31 MiB
      {"KiB", "2199023255552",
       "error: <memory> 2199023255552 KiB is beyond NetBox's 2147483647 MiB"},
      {"PiB", "2", "error: <memory> 2 PiB is beyond NetBox's 2147483647 MiB"},
      {nullptr, "1023", "error: <memory> 1023 KiB is less than 1 MiB"},
      {"b", "18446744073709551615",
       "error: <memory> 18446744073709551615 b is beyond NetBox's 2147483647 MiB"},
      {"EiB", "18446744073709551615",  // the product needs 124 bits
       "error: <memory> 18446744073709551615 EiB is beyond NetBox's 2147483647 MiB"},
      {"KiB", "99999999999999999999999999999999999999999",
       "error: <memory> 99999999999999999999999999999999... KiB is beyond NetBox's 2147483647 MiB"},
      {"XB", "1", R"(error: <memory> unit "XB" is not one of libvirt's units)"},
      {"Ki", "1", R"(error: <memory> unit "Ki" is not one of libvirt's units)"},
      {"KiBs", "1", R"(error: <memory> unit "KiBs" is not one of libvirt's units)"},
      {"kibibytes", "1", R"(error: <memory> unit "kibibytes" is not one of libvirt's units)"},
      {" KiB", "1", R"(error: <memory> unit " KiB" is not one of libvirt's units)"},
      {"iB", "1", R"(error: <memory> unit "iB" is not one of libvirt's units)"},
      {"bit", "1", R"(error: <memory> unit "bit" is not one of libvirt's units)"},
  };
  for (const Unit& c : cases) {
    // A null unit leaves the attribute out, while an empty string writes unit=''. These are
    // different inputs that must both mean KiB, so the two cannot be merged into one row.
    const std::string attr = c.unit ? std::string(" unit='") + c.unit + "'" : "";
    const std::string body = "<memory" + attr + ">" + c.amount + "</memory>";
    auto decoded = DecodeResources(Domain(body));
    ASSERT_TRUE(decoded) << body << ": " << decoded.error().message();
    EXPECT_EQ(Show(decoded->MemoryMiB), c.want) << body;
  }
}

TEST(DomxmlResources, MemoryElements) {
  // <currentMemory> is preferred whenever it is present, even when it is unreadable; falling back
  // would report the maximum as if it were the memory in use. Only direct children of <domain>
  // count, and <maxMemory> is not a substitute. A repeated attribute is an error of the field
  // here, not of the document.
  const Case cases[] = {
      {"current memory wins",
       "<memory unit='KiB'>8388608</memory><currentMemory unit='KiB'>2097152</currentMemory>",
       "2048"},
      {"current memory alone", "<currentMemory unit='MiB'>512</currentMemory>", "512"},
      {"a bad current memory is not replaced by the maximum",
       "<memory unit='KiB'>8388608</memory><currentMemory unit='KiB'>lots</currentMemory>",
       R"(error: <currentMemory> "lots" is not a positive integer)"},
      {"missing", "<vcpu>2</vcpu><maxMemory slots='16' unit='KiB'>16777216</maxMemory>", "absent"},
      {"only below <numa>, not a child of <domain>",
       "<cpu><numa><cell id='0' memory='1048576' unit='KiB'/></numa></cpu>", "absent"},
      {"zero", "<memory unit='KiB'>0</memory>", R"(error: <memory> "0" is not a positive integer)"},
      {"fraction", "<memory unit='GiB'>1.5</memory>",
       R"(error: <memory> "1.5" is not a positive integer)"},
      {"exponent", "<memory>1e6</memory>", R"(error: <memory> "1e6" is not a positive integer)"},
      {"leading blank", "<memory> 1048576</memory>",
       R"(error: <memory> " 1048576" is not a positive integer)"},
      {"an element inside", "<currentMemory><x/>1</currentMemory>",
       "error: <currentMemory> holds an element, not a positive integer"},
      {"unit twice", "<memory unit='KiB' unit='GiB'>1048576</memory>",
       "error: <memory> has its attribute unit twice"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeResources(Domain(c.body));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    // Only the memory is compared, so a <vcpu> in a body, as in the "missing" row, is just filler.
    EXPECT_EQ(Show(decoded->MemoryMiB), c.want) << c.name;
  }
}

// Checks the independence of the fields in both directions: first a bad vCPU count beside good
// memory (4 GiB = 4096 MiB), then good vCPUs beside a bad unit.
TEST(DomxmlResources, OneBadFieldLeavesTheOther) {
  auto decoded = DecodeResources(Domain("<vcpu>many</vcpu><memory unit='GiB'>4</memory>"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Show(decoded->Vcpus), R"(error: <vcpu> "many" is not a positive integer)");
  EXPECT_EQ(Show(decoded->MemoryMiB), "4096");

  decoded = DecodeResources(Domain("<vcpu>4</vcpu><memory unit='parsecs'>4</memory>"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Show(decoded->Vcpus), "4");
  EXPECT_EQ(Show(decoded->MemoryMiB),
            R"(error: <memory> unit "parsecs" is not one of libvirt's units)");

  // A domain with neither element is a success with both fields absent, equal to a
  // default-constructed Resources, and not an error.
  decoded = DecodeResources("<domain/>");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, domxml::Resources{});
}

// These texts fail as a whole, so there are no fields to look at. Byte positions count from 0: in
// "<domain type=kvm/>" the unquoted value starts at byte 13, and in "<domain></domian>" the
// mismatched name starts at byte 10. The NUL row passes the length 18 explicitly, as a string
// built from the literal alone would end at the NUL. A long root name is quoted up to 32 bytes,
// with the dots after the closing quote.
TEST(DomxmlResources, NotADomain) {
  const struct {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"empty", "", "not XML: no root element"},
      {"blanks", " \n\t", "not XML: no root element"},
      {"plain text", "vcpu=4", "not XML: text outside the root element"},
      {"JSON", R"({"vcpu": 4})", "not XML: text outside the root element"},
      {"unclosed", "<domain><vcpu>4</vcpu>", "not XML: Start-end tags mismatch at byte 21"},
      {"mismatched", "<domain></domian>", "not XML: Start-end tags mismatch at byte 10"},
      {"bad attribute", "<domain type=kvm/>",
       "not XML: Error parsing element attribute at byte 13"},
      {"text after the root", "<domain/>junk", "not XML: text outside the root element"},
      {"CDATA before the root", "<![CDATA[x]]><domain/>", "not XML: text outside the root element"},
      {"two roots", "<domain/><domain/>", "not XML: more than one root element"},
      {"NUL byte", std::string("<domain>\0</domain>", 18), "not XML: a NUL byte at byte 8"},
      {"another root", "<domainsnapshot><vcpu>2</vcpu></domainsnapshot>",
       R"(the root element is "domainsnapshot", not "domain")"},
      {"a prefixed root", "<x:domain xmlns:x='urn:x'/>",
       R"(the root element is "x:domain", not "domain")"},
      {"a long root name", "<" + std::string(100, 'd') + "/>",
       R"(the root element is ")" + std::string(32, 'd') + R"("..., not "domain")"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeResources(c.xml);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.want) << c.name;
  }
  // A declaration, a DOCTYPE, comments and processing instructions around the root are XML.
  auto decoded = DecodeResources(
      "<?xml version='1.0' encoding='UTF-8'?>\n<!DOCTYPE domain>\n<!-- c -->\n<domain>"
      "<vcpu>3</vcpu></domain>\n<?pi x?>\n");
  // Checks that the markup and blanks around the root are skipped and do not count as text outside
  // it or as a second root.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(Show(decoded->Vcpus), "3");
}

// Outside input may try to make the parser expand, fetch or recurse; none of it works, and what
// an error quotes stays short.
TEST(DomxmlResources, HostileXml) {
  std::string laughs = "<?xml version='1.0'?>\n<!DOCTYPE domain [\n<!ENTITY lol0 '4'>\n";
  // Each entity refers ten times to the one before it, so &lol9; would expand to 10^9 copies of
  // "4", about a gigabyte from a text of under a kilobyte.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " '";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "'>\n";
  }
  // The memory uses &lol0;, which would expand to a plain "4" and decode as 4 MiB. Expecting an
  // error that quotes the reference proves that even a harmless entity is left as written.
  laughs += "]>\n<domain><vcpu>&lol9;</vcpu><memory unit='MiB'>&lol0;</memory></domain>";

  // Both fields are given for each row, since these documents still decode: after the unexpanded
  // &xxe; the memory is read as 1048576 KiB = 1024 MiB. The huge value, 2^19 bytes, stays under
  // the size bound so that it reaches the quoting code. In the UTF-8 row 31 letters come before a
  // two-byte character, so a cut at 32 bytes would split it and the quote ends at 31.
  const struct {
    const char* name;
    std::string xml;
    std::string vcpus;
    std::string memory;
  } cases[] = {
      {"billion laughs: nothing expands", laughs,
       R"(error: <vcpu> "&lol9;" is not a positive integer)",
       R"(error: <memory> "&lol0;" is not a positive integer)"},
      {"an internal entity is not expanded",
       "<!DOCTYPE domain [<!ENTITY four '4'>]><domain><vcpu>&four;</vcpu></domain>",
       R"(error: <vcpu> "&four;" is not a positive integer)", "absent"},
      {"an external entity is not fetched",
       "<!DOCTYPE domain [<!ENTITY xxe SYSTEM 'file:///etc/hostname'>]>"
       "<domain><vcpu>&xxe;</vcpu><memory>1048576</memory></domain>",
       R"(error: <vcpu> "&xxe;" is not a positive integer)", "1024"},
      {"a parameter entity in the DTD is not fetched",
       "<!DOCTYPE domain [<!ENTITY % dtd SYSTEM 'http://127.0.0.1:9/x.dtd'> %dtd;]>"
       "<domain><vcpu>2</vcpu></domain>",
       "2", "absent"},
      {"an external DTD is not read",
       "<!DOCTYPE domain SYSTEM 'file:///etc/passwd'><domain><vcpu>2</vcpu></domain>", "2",
       "absent"},
      {"an unknown entity stays as written", Domain("<vcpu>&nbsp;2</vcpu>"),
       R"(error: <vcpu> "&nbsp;2" is not a positive integer)", "absent"},
      {"a huge value is quoted in part", Domain("<vcpu>" + std::string(1 << 19, 'x') + "</vcpu>"),
       R"(error: <vcpu> ")" + std::string(32, 'x') + R"("... is not a positive integer)", "absent"},
      {"a quote cut inside a UTF-8 sequence backs off to its start",
       Domain("<vcpu>" + std::string(31, 'x') + "\xc3\xa9tc</vcpu>"),
       R"(error: <vcpu> ")" + std::string(31, 'x') + R"("... is not a positive integer)", "absent"},
      {"control characters are escaped", Domain("<vcpu>\x1b[2J4</vcpu>"),
       R"(error: <vcpu> "\x1b[2J4" is not a positive integer)", "absent"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeResources(c.xml);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(Show(decoded->Vcpus), c.vcpus) << c.name;
    EXPECT_EQ(Show(decoded->MemoryMiB), c.memory) << c.name;
  }
}

// A text beyond the bound is not parsed at all; one at it is.
TEST(DomxmlResources, SizeBound) {
  // The padding goes inside a comment, so the text can grow to any size without changing the vCPU
  // value.
  const std::string head = "<domain><vcpu>2</vcpu><!--", tail = "--></domain>";
  const std::string at =
      head + std::string(domxml::kMaxDomainXmlBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at.size(), domxml::kMaxDomainXmlBytes);
  auto decoded = DecodeResources(at);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(Show(decoded->Vcpus), "2");
  // One blank after the root is otherwise valid XML, so only the bound can refuse this text. The
  // message spells out 1048576, so changing kMaxDomainXmlBytes means changing it too.
  decoded = DecodeResources(at + " ");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "not read: 1048577 bytes, beyond the 1048576 bytes read of a domain XML");
  // The second argument replaces the default bound. The text is 31 bytes long, and the message
  // must name the bound passed in, not the default.
  decoded = DecodeResources("<domain><vcpu>2</vcpu></domain>", 16);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "not read: 31 bytes, beyond the 16 bytes read of a domain XML");
}

// Shapes that would exhaust a recursive parser's stack or make a careless search quadratic
// (several MiB: beyond the service's bound, the parser itself is tested).
TEST(DomxmlResources, LargeShapes) {
  // Lifts the bound for the texts below, which are larger than the default would admit.
  constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
  constexpr int kDepth = 500000;
  // The vCPUs stand before the nested elements and the memory after them, so reading both shows
  // that the walk goes down 500000 levels and comes back to the children of <domain>.
  std::string deep = "<domain><vcpu>2</vcpu>";
  for (int i = 0; i < kDepth; ++i) deep += "<a>";
  for (int i = 0; i < kDepth; ++i) deep += "</a>";
  deep += "<memory unit='GiB'>1</memory></domain>";
  auto decoded = DecodeResources(deep, kNoBound);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(Show(decoded->Vcpus), "2");
  EXPECT_EQ(Show(decoded->MemoryMiB), "1024");

  std::string doctype = "<!DOCTYPE domain [";
  // Half a million declarations are opened and none is closed. A parser that recursed, or searched
  // again to the end for each opening, would run out of stack or time; this one must return an
  // error.
  for (int i = 0; i < kDepth; ++i) doctype += "<!";
  decoded = DecodeResources(doctype + "]><domain/>", kNoBound);
  ASSERT_FALSE(decoded);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(decoded.error().message().rfind("not XML: Error parsing document type", 0), 0u)
      << decoded.error().message();

  std::string attributes = "<domain><vcpu";
  // The attribute wanted comes last, behind 500000 others with distinct names. Comparing each with
  // all the others to find repeats would take about 1.25 * 10^11 steps.
  for (int i = 0; i < kDepth; ++i) attributes += " a" + std::to_string(i) + "='1'";
  attributes += " current='3'>4</vcpu>";
  // These siblings separate <vcpu> from <memory>, so the search for the second element has to pass
  // all of them. No time is measured, so slow code shows up as a long run and not as a failed
  // check.
  for (int i = 0; i < kDepth; ++i) attributes += "<x/>";
  attributes += "<memory>4194304</memory></domain>";
  decoded = DecodeResources(attributes, kNoBound);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(Show(decoded->Vcpus), "3");
  EXPECT_EQ(Show(decoded->MemoryMiB), "4096");
}

}  // namespace
