// TOML: "ServerCN", "Certificates" (an array of tables with "Certificate" and "Key"),
// "CaCertificates", "AuthPolicy", "ClientCaCertificates", "ClientCrls" and "SessionTickets" at
// the top level.
#include <toml++/toml.h>

#include "strfmt/strfmt.hpp"
#include "tls/decode.hpp"

namespace tarvex {

namespace {

// Words a node's type for error messages. The none type leaves the switch and gets the general
// word "value".
const char* KindName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "value";
}

// Reports the line where the offending node begins, which for a list item is the item's own line.
// The key shown is the name that was looked up, not the file's spelling: "certificates = 5" is
// reported under Certificates.
errors::Status Mismatch(const toml::node& n, std::string_view key, const char* type) {
  return errors::Fail(strfmt::Sprintf("toml: line %d (key %q): cannot decode %v into %v",
                                      n.source().begin.line, key, KindName(n), type));
}

// The value of `name`: the key written exactly so, or else the first key, in key order, that
// equals it regardless of case.
const toml::node* Find(const toml::table& table, std::string_view name) {
  // The exact spelling wins wherever it stands in the file, so ServerCN beats serverCN. The
  // returned pointer refers into the table and is valid only while the table lives.
  if (const toml::node* exact = table.get(name)) return exact;
  // The table keeps its keys sorted, not in file order, so among several inexact spellings the
  // position in the file has no influence.
  for (auto&& [key, node] : table) {
    if (EqualFoldKey(key.str(), name)) return &node;
  }
  return nullptr;
}

errors::Status Text(const toml::table& table, std::string_view name,
                    std::optional<std::string>& out) {
  // A missing key is a success that leaves out alone; only a key of the wrong type is an error.
  const toml::node* n = Find(table, name);
  if (n == nullptr) return {};
  if (!n->is_string()) return Mismatch(*n, name, "a string");
  out = n->as_string()->get();
  return {};
}

errors::Status TextList(const toml::table& table, std::string_view name,
                        std::vector<std::string>& out) {
  const toml::node* n = Find(table, name);
  if (n == nullptr) return {};
  if (!n->is_array()) return Mismatch(*n, name, "an array of strings");
  // Cleared only once an array is found: a missing key keeps the list as it was, while [] empties
  // it. Items are not converted, so ["a", 1] fails at the 1 with "a" already stored.
  out.clear();
  for (const toml::node& item : *n->as_array()) {
    if (!item.is_string()) return Mismatch(item, name, "a string");
    out.push_back(item.as_string()->get());
  }
  return {};
}

// A missing key leaves out unchanged, while an empty array stores a list with no pairs. The result
// is built aside and moved in at the end, so a bad entry leaves out untouched.
errors::Status Pairs(const toml::table& table, std::optional<std::vector<TlsCertPair>>& out) {
  const toml::node* n = Find(table, "Certificates");
  if (n == nullptr) return {};
  if (!n->is_array()) return Mismatch(*n, "Certificates", "an array of tables");
  std::vector<TlsCertPair> pairs;
  for (const toml::node& item : *n->as_array()) {
    if (!item.is_table()) return Mismatch(item, "Certificates", "a table");
    const toml::table& t = *item.as_table();
    TlsCertPair pair;
    // Text fills an optional, but the pair's Certificate is a plain string, so the value passes
    // through this local. A table without "Certificate" yields an empty string, whereas a missing
    // "Key" stays absent.
    std::optional<std::string> certificate;
    if (auto st = Text(t, "Certificate", certificate); !st) return st;
    if (auto st = Text(t, "Key", pair.Key); !st) return st;
    pair.Certificate = certificate.value_or("");
    pairs.push_back(std::move(pair));
  }
  out = std::move(pairs);
  return {};
}

}  // namespace

errors::Status DecodeTlsToml(std::string_view data, TlsServer& out) {
  // Declared outside the try block because the lookups below still need it, and the nodes they
  // find live inside it.
  toml::table doc;
  try {
    doc = toml::parse(data);
  } catch (const toml::parse_error& e) {
    // parse_error derives from a standard exception, so it must be caught before the general
    // handler, or its line and column would be lost.
    return errors::Fail(strfmt::Sprintf("toml: line %d, column %d: %v", e.source().begin.line,
                                        e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return errors::Fail(strfmt::Sprintf("toml: %v", e.what()));
  }
  // Settings are read in this fixed order, not in file order. With several mistakes in one file,
  // this order decides which is reported, and settings read before it stay in out.
  if (auto st = Text(doc, "ServerCN", out.ServerCertName); !st) return st;
  if (auto st = Pairs(doc, out.Certs); !st) return st;
  if (auto st = TextList(doc, "CaCertificates", out.CACerts); !st) return st;
  if (auto st = Text(doc, "AuthPolicy", out.AuthEnforce); !st) return st;
  if (auto st = TextList(doc, "ClientCaCertificates", out.ClientCaCerts); !st) return st;
  if (auto st = TextList(doc, "ClientCrls", out.ClientCrls); !st) return st;
  // The node must be a real boolean: the string "true" is refused. A missing key leaves
  // SessionTickets as it was, so unset remains distinct from false.
  if (const toml::node* n = Find(doc, "SessionTickets")) {
    if (!n->is_boolean()) return Mismatch(*n, "SessionTickets", "a boolean");
    out.SessionTickets = n->as_boolean()->get();
  }
  return {};
}

}  // namespace tarvex
