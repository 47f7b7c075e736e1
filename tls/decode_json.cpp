// JSON: one object with "cn", "certs" (objects with "cert" and "key"), "ca_certs",
// "auth_policy", "client_ca_certs", "client_crls" and "session_tickets". null counts as absent.
#include <boost/json.hpp>

#include "strfmt/strfmt.hpp"
#include "tls/decode.hpp"

namespace tarvex {

namespace {

namespace json = boost::json;

// Words a value's kind for error messages. The three number kinds share one word, so 1 and 1.5 are
// both reported as "number".
const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// The field and type are plain text for the message and are not checked against the real member. A
// "certs" value of 5 gives "json: cannot decode number into field TlsCommon.certs of type
// []tarvex.TlsCertPair".
errors::Status Mismatch(const json::value& v, const std::string& field, const char* type) {
  return errors::Fail(
      strfmt::Sprintf("json: cannot decode %v into field %v of type %v", KindName(v), field, type));
}

// A text that may be absent: null leaves it absent.
errors::Status OptionalText(const json::value& v, const std::string& field,
                            std::optional<std::string>& out) {
  // Resetting, rather than returning at once, lets a later null undo an earlier value: "cn" set to
  // "a" and then "CN" set to null ends as absent.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return Mismatch(v, field, "*string");
  out = std::string(v.get_string());
  return {};
}

// A flag that may be absent: null leaves it absent.
errors::Status OptionalBool(const json::value& v, const std::string& field,
                            std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_bool()) return Mismatch(v, field, "*bool");
  out = v.get_bool();
  return {};
}

// A plain text: null leaves it as it was.
errors::Status Text(const json::value& v, const std::string& field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(v, field, "string");
  out = std::string(v.get_string());
  return {};
}

errors::Status TextList(const json::value& v, const std::string& field,
                        std::vector<std::string>& out) {
  // Cleared before any check, so a repeated key replaces the earlier list instead of adding to it,
  // and null leaves it empty. After a mismatch the list may hold the items that came before the
  // bad one.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Mismatch(v, field, "[]string");
  for (const auto& item : v.get_array()) {
    // A fresh string for each item means a null item becomes an empty text: ["a", null] gives "a"
    // and "".
    std::string text;
    if (auto st = Text(item, field, text); !st) return st;
    out.push_back(std::move(text));
  }
  return {};
}

errors::Status Pair(const json::value& v, std::size_t index, TlsCertPair& out) {
  // Unlike null elsewhere in the document, a null pair is refused. The index counts from 0, so the
  // second pair is certs[1].
  if (v.is_null()) {
    return errors::Fail(strfmt::Sprintf("json: certs[%d]: a certificate pair is null", index));
  }
  if (!v.is_object()) return Mismatch(v, "TlsCommon.certs", "tarvex.TlsCertPair");
  for (const auto& member : v.get_object()) {
    std::string_view key = member.key();
    // Stays a success when neither key matches, which is how unknown members are skipped.
    errors::Status st;
    if (EqualFoldKey(key, "cert")) {
      st = Text(member.value(), "TlsCertPair.cert", out.Certificate);
    } else if (EqualFoldKey(key, "key")) {
      st = OptionalText(member.value(), "TlsCertPair.key", out.Key);
    }
    if (!st) return st;
  }
  return {};
}

// Keeps absent and empty apart: null resets the list to absent, while [] stores a list with no
// pairs. The pairs are gathered in a local vector, so an error in one of them leaves out as it
// was.
errors::Status Pairs(const json::value& v, std::optional<std::vector<TlsCertPair>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return Mismatch(v, "TlsCommon.certs", "[]tarvex.TlsCertPair");
  std::vector<TlsCertPair> pairs;
  for (const auto& item : v.get_array()) {
    TlsCertPair pair;
    // The number of pairs stored so far is also the index of the current item, because each item
    // either adds one pair or ends the function.
    if (auto st = Pair(item, pairs.size(), pair); !st) return st;
    pairs.push_back(std::move(pair));
  }
  out = std::move(pairs);
  return {};
}

}  // namespace

errors::Status DecodeTlsJson(std::string_view data, TlsServer& out) {
  json::parser parser;
  json::error_code ec;
  // write treats the input as one complete document, so a truncated text or extra characters after
  // the value set ec. That check must come before release, which needs a finished parse.
  std::size_t used = parser.write(data.data(), data.size(), ec);
  if (ec) {
    return errors::Fail(
        strfmt::Sprintf("json: invalid document at byte %v: %v", used, ec.message()));
  }
  json::value doc = parser.release();
  // A document that is just null counts as an empty object: it succeeds and leaves out untouched.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return errors::Fail(strfmt::Sprintf("json: cannot decode %v into value of type %v",
                                        KindName(doc), "tarvex.TlsServer"));
  }
  // Members in document order, so that of two keys for one setting the later one wins.
  for (const auto& member : doc.get_object()) {
    // The key only views memory inside doc, which must outlive the loop; the helpers copy texts
    // into out.
    std::string_view key = member.key();
    const json::value& v = member.value();
    errors::Status st;
    if (EqualFoldKey(key, "cn")) {
      st = OptionalText(v, "TlsCommon.cn", out.ServerCertName);
    } else if (EqualFoldKey(key, "certs")) {
      st = Pairs(v, out.Certs);
    } else if (EqualFoldKey(key, "ca_certs")) {
      st = TextList(v, "TlsCommon.ca_certs", out.CACerts);
    } else if (EqualFoldKey(key, "auth_policy")) {
      st = OptionalText(v, "TlsServer.auth_policy", out.AuthEnforce);
    } else if (EqualFoldKey(key, "client_ca_certs")) {
      st = TextList(v, "TlsServer.client_ca_certs", out.ClientCaCerts);
    } else if (EqualFoldKey(key, "client_crls")) {
      st = TextList(v, "TlsServer.client_crls", out.ClientCrls);
    } else if (EqualFoldKey(key, "session_tickets")) {
      st = OptionalBool(v, "TlsServer.session_tickets", out.SessionTickets);
    }
    // The first bad member stops the decoding, and settings from members before it stay in out. A
    // caller should not use out after an error.
    if (!st) return st;
  }
  return {};
}

}  // namespace tarvex
