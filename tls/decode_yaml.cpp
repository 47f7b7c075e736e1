// YAML: "Authentication Enforcement Policy", "Client CA Certificates", "Client CRLs" and
// "Session Tickets" at the top level; the shared settings only under "tlscommon". Keys match
// exactly, case included.
#include <yaml-cpp/yaml.h>

#include "strfmt/strfmt.hpp"
#include "tls/decode.hpp"

namespace tarvex {

namespace {

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return "!!null";
    case YAML::NodeType::Scalar:
      return "!!str";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Undefined:
      break;
  }
  return "undefined";
}

errors::Status Mismatch(const YAML::Node& n, const std::string& where, const char* type) {
  return errors::Fail(strfmt::Sprintf("yaml: line %d: cannot decode %v into %v of type %v",
                                      n.Mark().line + 1, KindName(n), where, type));
}

// Calls `f(key, value)` for every mapping entry with a text key, in document order.
template <class F>
errors::Status ForEachEntry(const YAML::Node& map, F&& f) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    // A null, sequence or map key has no text to match, so its entry is skipped without an error.
    if (!it->first.IsScalar()) continue;
    if (auto st = f(it->first.Scalar(), it->second); !st) return st;
  }
  return {};
}

// Null leaves `out` without a value, while a quoted empty scalar gives it one that is an empty
// text.
errors::Status OptionalText(const YAML::Node& n, const std::string& where,
                            std::optional<std::string>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  if (!n.IsScalar()) return Mismatch(n, where, "*string");
  // Scalar() does no conversion, so an unquoted `0123` or `true` is accepted and arrives as those
  // characters.
  out = n.Scalar();
  return {};
}

// true or false (YAML 1.2's words for them, in any of their three spellings).
errors::Status OptionalBool(const YAML::Node& n, const std::string& where,
                            std::optional<bool>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  if (n.IsScalar()) {
    const std::string& v = n.Scalar();
    if (v == "true" || v == "True" || v == "TRUE") {
      out = true;
      return {};
    }
    if (v == "false" || v == "False" || v == "FALSE") {
      out = false;
      return {};
    }
  }
  // Lists, maps and other words end here, so `yes`, `on` or `tRUE` is an error and not a quiet
  // false.
  return Mismatch(n, where, "bool");
}

// Unlike in OptionalText, a null leaves `out` as it was. TextList passes a fresh string, so `[a,
// ~, b]` yields three entries with the middle one empty.
errors::Status Text(const YAML::Node& n, const std::string& where, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Mismatch(n, where, "string");
  out = n.Scalar();
  return {};
}

errors::Status TextList(const YAML::Node& n, const std::string& where,
                        std::vector<std::string>& out) {
  // Cleared before the checks, so the list is replaced, not extended, and a bad node leaves it
  // empty or cut off at the failing item.
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Mismatch(n, where, "[]string");
  for (const auto& item : n) {
    std::string text;
    if (auto st = Text(item, where, text); !st) return st;
    out.push_back(std::move(text));
  }
  return {};
}

// Null means no value, while `[]` yields a value holding no pairs. The pairs gather in a local
// vector, so a failure leaves the earlier value of `out` in place.
errors::Status Pairs(const YAML::Node& n, std::optional<std::vector<TlsCertPair>>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  if (!n.IsSequence()) return Mismatch(n, "Certificates", "[]tarvex.TlsCertPair");
  std::vector<TlsCertPair> pairs;
  for (const auto& item : n) {
    if (item.IsNull()) {
      // Each earlier item added one pair, so the size is this item's zero-based index: a null
      // third item is reported as Certificates[2].
      return errors::Fail(
          strfmt::Sprintf("yaml: line %d: Certificates[%d]: a certificate pair is null",
                          item.Mark().line + 1, pairs.size()));
    }
    if (!item.IsMap()) return Mismatch(item, "Certificates", "tarvex.TlsCertPair");
    TlsCertPair pair;
    auto st = ForEachEntry(item, [&](const std::string& key, const YAML::Node& v) {
      if (key == "Certificate") return Text(v, "Certificate", pair.Certificate);
      if (key == "Key") return OptionalText(v, "Key", pair.Key);
      return errors::Status{};
    });
    if (!st) return st;
    pairs.push_back(std::move(pair));
  }
  out = std::move(pairs);
  return {};
}

errors::Status Common(const YAML::Node& n, TlsCommon& out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Mismatch(n, "tlscommon", "tarvex.TlsCommon");
  return ForEachEntry(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "Server Common Name") return OptionalText(v, key, out.ServerCertName);
    if (key == "Certificates") return Pairs(v, out.Certs);
    if (key == "CA Certificates") return TextList(v, key, out.CACerts);
    return errors::Status{};
  });
}

}  // namespace

// Fills `out` in place: a key missing from the document leaves its field as the caller had it, and
// after an error the fields read before the failure keep their new values.
errors::Status DecodeTlsYaml(std::string_view data, TlsServer& out) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return errors::Fail(strfmt::Sprintf("yaml: %v", e.msg));
    return errors::Fail(
        strfmt::Sprintf("yaml: line %d, column %d: %v", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return errors::Fail(strfmt::Sprintf("yaml: %v", e.what()));
  }
  if (!doc.IsDefined() || doc.IsNull()) return {};
  if (!doc.IsMap()) {
    return errors::Fail(strfmt::Sprintf("yaml: cannot decode %v into value of type %v",
                                        KindName(doc), "tarvex.TlsServer"));
  }
  try {
    return ForEachEntry(doc, [&](const std::string& key, const YAML::Node& v) {
      if (key == "tlscommon") return Common(v, out);
      if (key == "Authentication Enforcement Policy") return OptionalText(v, key, out.AuthEnforce);
      if (key == "Client CA Certificates") return TextList(v, key, out.ClientCaCerts);
      if (key == "Client CRLs") return TextList(v, key, out.ClientCrls);
      if (key == "Session Tickets") return OptionalBool(v, key, out.SessionTickets);
      // A shared setting written at the top level, such as "Certificates", lands here and is
      // dropped without a message.
      return errors::Status{};
    });
  } catch (const std::exception& e) {
    return errors::Fail(strfmt::Sprintf("yaml: %v", e.what()));
  }
}

}  // namespace tarvex
