/*
 * Decides whether the decoder's answer on an input matches an independent reading of the same
 * JSON. CheckDecoding runs DecodeVmList, then Read, which parses the text into a DOM and walks it
 * through Members with one callback for each kind of record. A single Reading is passed by
 * reference down that walk, so a refusal or a doubt found at any depth lands in its verdict while
 * the walk goes on. Doubt outranks refusal and ends the comparison without a complaint. Where both
 * sides accept, their canonical encodings are compared.
 */
#include "fuzz/vmlist_oracle.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "tarvex/fold.hpp"
#include "tarvex/vmlist_json.hpp"

namespace tarvex::oracle {

namespace {

namespace json = boost::json;

// What the plain reading makes of an input.
enum class Verdict { Accept, Refuse, Unsure };

// The verdict moves in one direction, from Accept through Refuse to Unsure. `list` stays empty for
// a document that is JSON null and can be half filled after a refusal, so it has meaning only
// under Accept.
struct Reading {
  Verdict verdict = Verdict::Accept;
  std::optional<VmList> list;
  std::string why;  // why it refused or is unsure

  // Keeps the first reason: a later refusal neither replaces it nor lowers an Unsure verdict.
  void Refuse(std::string what) {
    if (verdict == Verdict::Accept) verdict = Verdict::Refuse, why = std::move(what);
  }
  // Overrides an earlier refusal too, because a doubtful input cannot be held against the decoder
  // either way.
  void Unsure(std::string what) {
    if (verdict != Verdict::Unsure) verdict = Verdict::Unsure, why = std::move(what);
  }
};

// U+FFFD for each byte that starts no well-formed sequence (Unicode's table of well-formed
// UTF-8 byte sequences, written out here rather than borrowed from the decoder).
std::string Repaired(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  // Reads past the end give 0, which lies in no continuation range, so a sequence cut off by the
  // end of the text fails the range tests below.
  auto byte = [&](std::size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < s.size()) {
    unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2), b3 = byte(i + 3);
    std::size_t len = 0;
    if (b0 < 0x80) {
      len = 1;
    } else if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF)) {
      // The second byte has narrower limits after some lead bytes: E0 and F0 raise the lower bound
      // to shut out overlong forms, ED stops at 9F to shut out surrogates, and F4 stops at 8F to
      // stay within U+10FFFF.
      len = 2;
    } else if ((b0 == 0xE0 && in(b1, 0xA0, 0xBF)) || (in(b0, 0xE1, 0xEC) && in(b1, 0x80, 0xBF)) ||
               (b0 == 0xED && in(b1, 0x80, 0x9F)) || (in(b0, 0xEE, 0xEF) && in(b1, 0x80, 0xBF))) {
      len = in(b2, 0x80, 0xBF) ? 3 : 0;
    } else if ((b0 == 0xF0 && in(b1, 0x90, 0xBF)) || (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF)) ||
               (b0 == 0xF4 && in(b1, 0x80, 0x8F))) {
      len = in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
    }
    // A bad sequence costs one byte, not its whole length, so the next byte is judged afresh. E2
    // 82 41 becomes U+FFFD for E2, U+FFFD for 82, then "A".
    if (len == 0 || i + len > s.size()) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// String values need the repair because Read lets the parser accept invalid UTF-8.
std::string Text(const json::string& s) {
  return Repaired(std::string_view(s.data(), s.size()));
}

// Gives -1 for anything but a hex digit; callers must test for that before combining digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The accepted UUID forms: 36 characters with hyphens, the same in one enclosing character on
// each side, behind "urn:uuid:", or 32 bare hex digits.
std::optional<Uuid> PlainUuid(std::string s) {
  // The enclosing characters are dropped without being looked at; the 36 left go through the
  // hyphenated form below.
  if (s.size() == 38) s = s.substr(1, 36);
  // 45 is the 9 characters of the prefix plus the 36 of the hyphenated form, so bare digits behind
  // the prefix do not get here.
  if (s.size() == 45) {
    if (!EqualFoldKey(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
    s = s.substr(9);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at these four positions and one anywhere else.
      if (hyphen != (s[i] == '-')) return std::nullopt;
      if (!hyphen) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  // Both forms leave exactly 32 characters in `digits` (36 less 4 hyphens, or 32 as given), so the
  // index 2 * i + 1 stays in range.
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = Hex(digits[2 * i]), lo = Hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = std::uint8_t(hi << 4 | lo);
  }
  return u;
}

// Standard padded Base64, one character at a time.
std::optional<std::string> PlainBase64(std::string_view s) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Empty text passes this test, has no groups and decodes to empty bytes.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding counts in the last group alone, as its fourth character, or as its third when the
      // fourth is "=" too. Any other "=" goes on to the alphabet lookup, which does not hold it,
      // and is refused.
      if (c == '=' && i + 4 == s.size() && (k == 3 || (k == 2 && s[i + 3] == '='))) {
        ++pad;
        n <<= 6;
        continue;
      }
      auto v = alphabet.find(c);
      if (v == std::string::npos || pad > 0) return std::nullopt;
      n = (n << 6) | std::uint32_t(v);
    }
    // Four characters make 24 bits, and each pad drops one byte from the end. "TWE=" has the
    // values 19, 22 and 4, so n is 0x4D6100 and the result is the two bytes 4D 61, "Ma".
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

// A non-negative integer no larger than `max`. JSON's "-0" reads as the integer 0 here, though
// the decoder refuses it as negative; the verdict is left open then.
std::optional<std::uint64_t> PlainNumber(const json::value& v, std::uint64_t max, Reading& r) {
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 above that, so both
  // kinds are read. Negative numbers and doubles, such as 1.0 or 1e3, end in nullopt.
  if (v.is_uint64()) {
    if (v.get_uint64() <= max) return v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    if (v.get_int64() == 0) r.Unsure("0 may have been written as -0");
    if (std::uint64_t(v.get_int64()) <= max) return std::uint64_t(v.get_int64());
  }
  return std::nullopt;
}

// Calls `field` for each member of `obj` whose name is one of `names` (exactly, else regardless
// of case). The DOM keeps one member per exact name; two spellings of one field in one object
// leave the order of their values unknown.
void Members(const json::object& obj, std::initializer_list<const char*> names, Reading& r,
             const std::function<void(std::string_view, const json::value&)>& field) {
  // Holds the listed names already matched, not the input's spellings, so "Name" and "name" in one
  // object are seen as the same field.
  std::vector<std::string_view> seen;
  for (const auto& member : obj) {
    const std::string key = Repaired(std::string_view(member.key().data(), member.key().size()));
    for (const char* name : names) {
      if (key == name || EqualFoldKey(key, name)) {
        for (auto s : seen) {
          if (s == name) r.Unsure(std::string("two spellings of ") + name);
        }
        seen.push_back(name);
        // The callback gets the name as listed in `names`, whatever the input's case, so it can
        // compare with ==.
        field(name, member.value());
        break;
      }
    }
  }
}

// Null leaves `to` as it was, just like a missing member; contrast ReadOptionalText, where null
// clears the value.
void ReadText(const json::value& v, std::string& to, Reading& r, const char* what) {
  if (v.is_string()) {
    to = Text(v.get_string());
  } else if (!v.is_null()) {
    r.Refuse(std::string(what) + " is no string");
  }
}

void ReadOptionalText(const json::value& v, std::optional<std::string>& to, Reading& r,
                      const char* what) {
  if (v.is_string()) {
    to = Text(v.get_string());
  } else if (v.is_null()) {
    to.reset();
  } else {
    r.Refuse(std::string(what) + " is no string");
  }
}

// A bad member is recorded in `r` and the rest are still read, so the returned VM counts only if
// the verdict stays Accept.
VM ReadVm(const json::object& obj, Reading& r) {
  VM vm;
  Members(obj, {"name", "title", "uuid", "id", "desc", "dom_spec"}, r,
          [&](std::string_view name, const json::value& v) {
            if (name == "name") {
              ReadText(v, vm.Name, r, "vm name");
            } else if (name == "title") {
              ReadOptionalText(v, vm.Title, r, "title");
            } else if (name == "desc") {
              ReadOptionalText(v, vm.Desc, r, "desc");
            } else if (name == "uuid") {
              if (v.is_string()) {
                if (auto u = PlainUuid(Text(v.get_string()))) {
                  vm.UUID = *u;
                } else {
                  r.Refuse("bad UUID");
                }
              } else if (!v.is_null()) {
                r.Refuse("uuid is no string");
              }
            } else if (name == "id") {
              if (v.is_null()) {
                vm.RuntimeId.reset();
              } else if (auto n = PlainNumber(v, std::numeric_limits<std::uint64_t>::max(), r)) {
                vm.RuntimeId = *n;
              } else {
                r.Refuse("id out of range");
              }
            } else if (name == "dom_spec") {
              if (v.is_null()) {
                vm.DomSpec.reset();
              } else if (!v.is_string()) {
                r.Refuse("dom_spec is no string");
              } else if (auto bytes = PlainBase64(Text(v.get_string()))) {
                vm.DomSpec = std::move(*bytes);
              } else {
                r.Refuse("bad Base64");
              }
            }
          });
  return vm;
}

void ReadHv(const json::object& obj, Hypervisor& hv, Reading& r) {
  Members(obj, {"name", "fqdn", "version", "type"}, r,
          [&](std::string_view name, const json::value& v) {
            if (name == "name") {
              ReadText(v, hv.Name, r, "hv name");
            } else if (name == "fqdn") {
              ReadText(v, hv.FQDN, r, "fqdn");
            } else if (name == "type") {
              ReadText(v, hv.Type, r, "type");
            } else if (!v.is_null()) {
              // This branch is "version" by elimination, since Members passes on no name outside
              // the list. The limit of 4294967295 makes the narrowing below lossless.
              if (auto n = PlainNumber(v, std::numeric_limits<std::uint32_t>::max(), r)) {
                hv.Version = std::uint32_t(*n);
              } else {
                r.Refuse("hv version out of range");
              }
            }
          });
}

// Whether some object of the input holds one member name twice. The DOM keeps only the last of
// them, and which one an object member merges into depends on the order the DOM lost, so the
// plain reading gives no verdict then.
class DuplicateFinder {
 public:
  // basic_parser requires its handler to declare these limits; the largest values keep the handler
  // from refusing an input for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool found = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // Each open object gets its own set, with the innermost at the back, so {"a":{"a":1}} holds no
  // duplicate.
  bool on_object_begin(json::error_code&) { return keys_.emplace_back(), true; }
  bool on_object_end(std::size_t, json::error_code&) { return keys_.pop_back(), true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  // The parser may hand over a name in pieces; they gather in key_ until on_key brings the last
  // one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    return key_.append(s.data(), s.size()), true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    // Names are compared after repair, so two that differ only in invalid bytes, such as a lone FE
    // and a lone FF, count as the same.
    if (!keys_.back().insert(Repaired(key_)).second) found = true;
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

// Read calls this after the same text has parsed with the same options, so the error code is not
// examined. The `false` tells the parser that no more input follows.
bool HasDuplicateKeys(std::string_view input, const json::parse_options& opts) {
  json::basic_parser<DuplicateFinder> p(opts);
  json::error_code ec;
  p.write_some(false, input.data(), input.size(), ec);
  return p.handler().found;
}

Reading Read(std::string_view input) {
  Reading r;
  json::parse_options opts;
  opts.max_depth = 64;
  // Invalid bytes must get through the parser so that Repaired can replace them; otherwise such
  // inputs would end as refusals.
  opts.allow_invalid_utf8 = true;
  // When this holds a text, it stands in for the input in both parses below, so the DOM and the
  // duplicate search see the same bytes.
  std::optional<std::string> mended = ReplaceLoneSurrogateEscapes(input);
  json::error_code ec;
  json::value doc = json::parse(mended ? *mended : input, ec, {}, opts);
  if (ec) {
    r.Refuse("no JSON: " + ec.message());
    return r;
  }
  if (HasDuplicateKeys(mended ? *mended : input, opts)) r.Unsure("a member name occurs twice");
  // A null document is accepted with no list; CheckDecoding then expects the decoder to report no
  // value either.
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    r.Refuse("document is no object");
    return r;
  }
  VmList& list = r.list.emplace();
  Members(doc.get_object(), {"version", "hv", "vms"}, r,
          [&](std::string_view name, const json::value& v) {
            if (name == "version") {
              ReadText(v, list.Version, r, "version");
            } else if (name == "hv") {
              if (v.is_object()) {
                ReadHv(v.get_object(), list.HV, r);
              } else if (!v.is_null()) {
                r.Refuse("hv is no object");
              }
            } else if (v.is_null()) {
              list.VMs.clear();
              // Records that the member was null, which an empty map alone could not tell apart
              // from "vms": {}.
              list.VMsNull = true;
            } else if (!v.is_object()) {
              r.Refuse("vms is no object");
            } else {
              list.VMsNull = false;
              for (const auto& member : v.get_object()) {
                const std::string key =
                    Repaired(std::string_view(member.key().data(), member.key().size()));
                if (list.VMs.contains(key) && key != std::string_view(member.key())) {
                  r.Unsure("two VM names repaired to one");
                }
                if (member.value().is_null()) {
                  // Indexing creates the entry, so a null VM keeps its name in the map with no
                  // value.
                  list.VMs[key].reset();
                } else if (member.value().is_object()) {
                  list.VMs[key] = ReadVm(member.value().get_object(), r);
                } else {
                  r.Refuse("a VM is no object");
                }
              }
            }
          });
  return r;
}

// A field path as the decoder writes it: a record name, then member names (Hypervisor.hv.name).
bool FieldPath(std::string_view s) {
  // Something must stand on both sides of the first dot: "Hypervisor.hv.name" passes, while
  // "Hypervisor", ".name" and "hv." fail.
  auto dot = s.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == s.size()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return false;
  }
  return s.find("..") == std::string_view::npos && s.back() != '.';
}

bool Digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A refusal names what did not fit, or says the JSON itself or a UUID or Base64 text is wrong.
bool WellFormedRefusal(std::string_view text) {
  constexpr std::string_view misfit = "json: cannot decode ";
  constexpr std::string_view uuidLength = "invalid UUID length: ";
  constexpr std::string_view urnPrefix = "invalid urn prefix: \"";
  constexpr std::string_view base64 = "illegal base64 data at input byte ";
  if (text.starts_with("invalid JSON document at byte ")) return true;
  if (text == "invalid UUID format") return true;
  if (text.starts_with(uuidLength)) return Digits(text.substr(uuidLength.size()));
  if (text.starts_with(urnPrefix)) return text.ends_with('"');
  if (text.starts_with(base64)) return Digits(text.substr(base64.size()));
  if (!text.starts_with(misfit)) return false;
  text.remove_prefix(misfit.size());
  // The last occurrence is taken, so the same words within the description before it do no harm.
  // The 20 added below is the length of the searched phrase.
  if (auto at = text.rfind(" into value of type "); at != std::string_view::npos) {
    auto type = text.substr(at + 20);
    return at > 0 && !type.empty() && type.find(' ') == std::string_view::npos;
  }
  // For "string into field Hypervisor.hv.name of type string", `at` is 6, `rest` starts 12
  // characters later at the path, and the type is what follows the 9 characters of " of type ". An
  // `at` of 0 would mean that nothing was described.
  auto at = text.rfind(" into field ");
  if (at == 0 || at == std::string_view::npos) return false;
  auto rest = text.substr(at + 12);
  auto of = rest.find(" of type ");
  if (of == std::string_view::npos) return false;
  auto type = rest.substr(of + 9);
  return FieldPath(rest.substr(0, of)) && !type.empty() && type.find(' ') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> CheckDecoding(std::string_view input) {
  auto decoded = DecodeVmList(input);
  // The wording is checked before the plain reading, so a malformed refusal is reported even for
  // inputs on which that reading has no verdict.
  if (!decoded && !WellFormedRefusal(decoded.error().message())) {
    return "refusal names no field and type: " + decoded.error().message();
  }
  Reading r = Read(input);
  if (r.verdict == Verdict::Unsure) return std::nullopt;
  if (r.verdict == Verdict::Refuse) {
    if (decoded) return "accepted what a plain reading refuses (" + r.why + ")";
    return std::nullopt;
  }
  if (!decoded) return "refused a valid document: " + decoded.error().message();
  // Both sides accept from here on. This test also guarantees that the double dereference below
  // finds a record whenever r.list has one.
  if (decoded->has_value() != r.list.has_value()) return "null read differently";
  if (r.list && EncodeVmList(**decoded) != EncodeVmList(*r.list)) {
    return "read differently: decoder " + EncodeVmList(**decoded) + " plain " +
           EncodeVmList(*r.list);
  }
  return std::nullopt;
}

}  // namespace tarvex::oracle
