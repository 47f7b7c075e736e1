#include "domxml/resources.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <system_error>

#include "strfmt/strfmt.hpp"

namespace domxml {

namespace {

// An error text quotes at most this much of an outside value, so a huge value cannot bloat the
// log line that carries it.
constexpr std::size_t kShownBytes = 32;

std::string Shown(std::string_view text) {
  if (text.size() <= kShownBytes) return strfmt::Quote(text);
  std::size_t cut = kShownBytes;
  // Cut before a UTF-8 continuation byte, so the quoted part stays readable.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return strfmt::Quote(text.substr(0, cut)) + "...";
}

// Digits already checked: shown as they are, cut like Shown.
std::string Digits(std::string_view digits) {
  if (digits.size() <= kShownBytes) return std::string(digits);
  return std::string(digits.substr(0, kShownBytes)) + "...";
}

// A positive decimal integer as libvirt writes one: ASCII digits only, no sign, no blanks
// (libvirt's own parser refuses trailing blanks, and blanks in attributes altogether). A
// number beyond 64 bits reads as the largest value, which is beyond every limit here.
std::optional<std::uint64_t> PositiveInteger(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc{} || value == 0) return std::nullopt;
  return value;
}

// The element's character data, CDATA sections included, as one text (comments are not kept:
// a value split by one reads whole, as libvirt reads it); none when it holds an element.
std::optional<std::string> Content(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        text += child.value();
        break;
      case pugi::node_element:
        return std::nullopt;
      default:
        break;
    }
  }
  return text;
}

// An attribute that may appear once. pugixml keeps a repeated one, which makes the document
// ill-formed for other parsers (libvirt's among them) and its value ambiguous.
struct Attribute {
  bool repeated = false;
  std::optional<std::string_view> value;
};

Attribute AttributeOf(const pugi::xml_node& node, const char* name) {
  Attribute found;
  for (const pugi::xml_attribute& attr : node.attributes()) {
    if (std::string_view(attr.name()) != name) continue;
    if (found.value) {
      found.repeated = true;
      break;
    }
    found.value = attr.value();
  }
  return found;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Bytes per unit, the way libvirt's parser scales memory: none or empty is KiB; "b", "byte",
// "bytes"; otherwise a letter k, m, g, t, p or e alone or with "iB" for powers of 1024, with "B"
// for powers of 1000; all without regard to case. None for any other unit.
std::optional<std::uint64_t> BytesPerUnit(std::string_view unit) {
  if (unit.empty()) return 1024;
  if (EqualsFold(unit, "b") || EqualsFold(unit, "byte") || EqualsFold(unit, "bytes")) return 1;
  std::uint64_t base = 0;
  std::string_view rest = unit.substr(1);
  if (rest.empty() || EqualsFold(rest, "ib")) {
    base = 1024;
  } else if (EqualsFold(rest, "b")) {
    base = 1000;
  } else {
    return std::nullopt;
  }
  // k is the first power of the base, e the sixth.
  constexpr std::string_view kPrefixes = "kmgtpe";
  const std::size_t prefix = kPrefixes.find(Lower(unit.front()));
  if (prefix == std::string_view::npos) return std::nullopt;
  std::uint64_t bytes = 1;  // at most 1000^6 or 1024^6, well inside 64 bits
  for (std::size_t i = 0; i <= prefix; ++i) bytes *= base;
  return bytes;
}

Field<std::uint32_t> Vcpus(const pugi::xml_node& domain) {
  pugi::xml_node vcpu = domain.child("vcpu");
  if (!vcpu) return std::nullopt;
  std::optional<std::string> content = Content(vcpu);
  if (!content) return errors::Fail("<vcpu> holds an element, not a positive integer");
  std::optional<std::uint64_t> maximum = PositiveInteger(*content);
  if (!maximum) {
    return errors::Fail(strfmt::Sprintf("<vcpu> %s is not a positive integer", Shown(*content)));
  }
  Attribute current = AttributeOf(vcpu, "current");
  if (current.repeated) return errors::Fail("<vcpu> has its attribute current twice");

  std::string what = "<vcpu>";
  std::string_view text = *content;
  std::uint64_t count = *maximum;
  if (current.value) {
    std::optional<std::uint64_t> online = PositiveInteger(*current.value);
    if (!online) {
      return errors::Fail(
          strfmt::Sprintf("<vcpu> current %s is not a positive integer", Shown(*current.value)));
    }
    if (*online > *maximum) {
      return errors::Fail(strfmt::Sprintf("<vcpu> current %s is above the maximum %s",
                                          Digits(*current.value), Digits(*content)));
    }
    what = "<vcpu> current";
    text = *current.value;
    count = *online;
  }
  if (count > kMaxVcpus) {
    return errors::Fail(
        strfmt::Sprintf("%s %s is beyond NetBox's %d vCPUs", what, Digits(text), kMaxVcpus));
  }
  return static_cast<std::uint32_t>(count);
}

Field<std::uint32_t> MemoryMiB(const pugi::xml_node& domain) {
  pugi::xml_node memory = domain.child("currentMemory");
  std::string what = "<currentMemory>";
  if (!memory) {
    memory = domain.child("memory");
    what = "<memory>";
  }
  if (!memory) return std::nullopt;
  std::optional<std::string> content = Content(memory);
  if (!content) return errors::Fail(what + " holds an element, not a positive integer");
  std::optional<std::uint64_t> amount = PositiveInteger(*content);
  if (!amount) {
    return errors::Fail(strfmt::Sprintf("%s %s is not a positive integer", what, Shown(*content)));
  }
  Attribute unit = AttributeOf(memory, "unit");
  if (unit.repeated) return errors::Fail(what + " has its attribute unit twice");
  std::string_view unitText = unit.value.value_or("");
  std::optional<std::uint64_t> bytesPerUnit = BytesPerUnit(unitText);
  if (!bytesPerUnit) {
    return errors::Fail(
        strfmt::Sprintf("%s unit %s is not one of libvirt's units", what, Shown(unitText)));
  }
  // Both factors fit 64 bits, so their product fits 128: no overflow before the range check.
  const unsigned __int128 mib = static_cast<unsigned __int128>(*amount) * *bytesPerUnit >> 20;
  const std::string stated =
      Digits(*content) + " " + (unitText.empty() ? std::string("KiB") : std::string(unitText));
  if (mib > kMaxMemoryMiB) {
    return errors::Fail(
        strfmt::Sprintf("%s %s is beyond NetBox's %d MiB", what, stated, kMaxMemoryMiB));
  }
  if (mib == 0) return errors::Fail(strfmt::Sprintf("%s %s is less than 1 MiB", what, stated));
  return static_cast<std::uint32_t>(mib);
}

}  // namespace

errors::Result<Resources> DecodeResources(std::string_view xml, std::size_t maxBytes) {
  if (xml.size() > maxBytes) {
    return errors::Fail(strfmt::Sprintf(
        "not read: %d bytes, beyond the %d bytes read of a domain XML", xml.size(), maxBytes));
  }
  // pugixml would end the text at a NUL byte; XML allows none.
  if (std::size_t nul = xml.find('\0'); nul != std::string_view::npos) {
    return errors::Fail(strfmt::Sprintf("not XML: a NUL byte at byte %d", nul));
  }
  pugi::xml_document doc;
  // The default flags skip the DTD (no parse_doctype), so an entity it declares is never
  // expanded and no external one fetched: a reference to one stays as written. parse_fragment
  // keeps text outside the root, which the default drops silently, so that it can be refused.
  pugi::xml_parse_result parsed = doc.load_buffer(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
  if (!parsed) {
    return errors::Fail(
        strfmt::Sprintf("not XML: %v at byte %d", parsed.description(), parsed.offset));
  }
  pugi::xml_node root;
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() != pugi::node_element) {
      return errors::Fail("not XML: text outside the root element");
    }
    if (root) return errors::Fail("not XML: more than one root element");
    root = node;
  }
  if (!root) return errors::Fail("not XML: no root element");
  if (std::string_view(root.name()) != "domain") {
    return errors::Fail(
        strfmt::Sprintf("the root element is %s, not \"domain\"", Shown(root.name())));
  }
  return Resources{.Vcpus = Vcpus(root), .MemoryMiB = MemoryMiB(root)};
}

}  // namespace domxml
