// XML: root element "serverTls" with the attributes "cn", "authPolicy" and "sessionTickets"
// ("true" or "false") and the elements "certs" (one "cert" per pair, attributes "path" and
// "key"), "caCerts" ("caCert" texts), "clientCaCerts" ("clientCaCert" texts) and "clientCrls"
// ("clientCrl" texts). Names match exactly, case included.
#include <pugixml.hpp>

#include "strfmt/strfmt.hpp"
#include "tls/decode.hpp"

namespace tarvex {

namespace {

std::optional<std::string> Attribute(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute attr = node.attribute(name);
  if (!attr) return std::nullopt;
  return std::string(attr.value());
}

// The element's own character data and CDATA sections, exactly as written.
std::string Text(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// The texts of every `item` element of every `list` element under `root`, in document order.
std::vector<std::string> TextList(const pugi::xml_node& root, const char* list, const char* item) {
  std::vector<std::string> out;
  for (const pugi::xml_node& l : root.children(list)) {
    for (const pugi::xml_node& i : l.children(item)) out.push_back(Text(i));
  }
  return out;
}

}  // namespace

errors::Status DecodeTlsXml(std::string_view data, TlsServer& out) {
  pugi::xml_document doc;
  // Whitespace-only texts are kept, so that a path is taken exactly as written.
  pugi::xml_parse_result parsed = doc.load_buffer(
      data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    return errors::Fail(
        strfmt::Sprintf("xml: syntax error at byte %d: %v", parsed.offset, parsed.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return errors::Fail("xml: the document has no root element");
  if (std::string_view(root.name()) != "serverTls") {
    return errors::Fail(
        strfmt::Sprintf("xml: expected element type <serverTls> but have <%s>", root.name()));
  }
  out.ServerCertName = Attribute(root, "cn");
  out.AuthEnforce = Attribute(root, "authPolicy");
  if (auto tickets = Attribute(root, "sessionTickets")) {
    if (*tickets != "true" && *tickets != "false") {
      return errors::Fail(
          strfmt::Sprintf("xml: attribute sessionTickets: want true or false, have %q", *tickets));
    }
    out.SessionTickets = *tickets == "true";
  }

  std::vector<TlsCertPair> pairs;
  for (const pugi::xml_node& certs : root.children("certs")) {
    for (const pugi::xml_node& cert : certs.children("cert")) {
      pairs.push_back(TlsCertPair{Attribute(cert, "path").value_or(""), Attribute(cert, "key")});
    }
  }
  // An empty "certs" element leaves the list missing.
  if (!pairs.empty()) out.Certs = std::move(pairs);

  out.CACerts = TextList(root, "caCerts", "caCert");
  out.ClientCaCerts = TextList(root, "clientCaCerts", "clientCaCert");
  out.ClientCrls = TextList(root, "clientCrls", "clientCrl");
  return {};
}

}  // namespace tarvex
