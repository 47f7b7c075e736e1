/*
 * Turns NetBox's JSON replies into records and turns pending changes into JSON request bodies. The
 * decoders parse a whole body with ParseReply, walk the members of its objects in order and hand
 * the values to small readers; a value of the wrong type ends the decoding with an error instead
 * of a partial record, and unknown members are skipped. The encoders build their text by hand, so
 * the order of fields follows the vectors they are given. FieldsMember writes the part that
 * updates and creations share, and BulkPatchJson joins finished objects into a list.
 */
#include "netbox/records.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tarvex/fold.hpp"
#include "tarvex/vmlist_json.hpp"

namespace netbox {

namespace json = boost::json;

namespace {

// A null would be reported as "number" here, so callers deal with null before they ask for this
// error.
errors::Error Misfit(const json::value& v, std::string_view field, std::string_view type) {
  const char* kind = v.is_string()   ? "string"
                     : v.is_bool()   ? "bool"
                     : v.is_array()  ? "array"
                     : v.is_object() ? "object"
                                     : "number";
  return errors::Error(
      strfmt::Sprintf("json: cannot decode %v into field %v of type %v", kind, field, type));
}

// Unsigned integers only: a negative or fractional number does not fit.
errors::Status ReadUint(const json::value& v, std::string_view field, std::uint64_t& out) {
  // Null counts as success and leaves out as it was, so a caller that must tell null from a real 0
  // has to test for null itself.
  if (v.is_null()) return {};
  // Boost.JSON stores an integer that fits into int64 as int64 and uses uint64 above that, so 7
  // arrives through the second branch and 18446744073709551615 through the first. A number such as
  // 2.0 is a double and is refused.
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return std::unexpected(Misfit(v, field, "uint64"));
  }
  return {};
}

errors::Status ReadText(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(Misfit(v, field, "string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

errors::Status ReadOptionalText(const json::value& v, std::string_view field,
                                std::optional<std::string>& out) {
  // Unlike ReadText, null erases an earlier value here, so absent and null look the same to the
  // caller while an empty string stays a value of its own.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(Misfit(v, field, "*string"));
  out.emplace(v.get_string().data(), v.get_string().size());
  return {};
}

// Members are taken in the order they stand, so if two keys differ in letter case alone, the later
// one is applied on top of the earlier. No member is required: an object without an id yields a
// record whose Id is 0.
errors::Result<NbVM> ReadVm(const json::object& o) {
  NbVM vm;
  for (const auto& member : o) {
    std::string_view key(member.key().data(), member.key().size());
    const json::value& v = member.value();
    errors::Status st;
    if (tarvex::EqualFoldKey(key, "id")) {
      st = ReadUint(v, "NbVM.results.id", vm.Id);
    } else if (tarvex::EqualFoldKey(key, "url")) {
      st = ReadText(v, "NbVM.results.url", vm.Url);
    } else if (tarvex::EqualFoldKey(key, "display")) {
      st = ReadOptionalText(v, "NbVM.results.display", vm.Display);
    } else if (tarvex::EqualFoldKey(key, "name")) {
      st = ReadOptionalText(v, "NbVM.results.name", vm.Name);
    } else if (tarvex::EqualFoldKey(key, "custom_fields")) {
      if (v.is_null()) {
        vm.CustomFields.reset();
      } else if (v.is_object()) {
        vm.CustomFields = v.get_object();
      } else {
        st = std::unexpected(Misfit(v, "NbVM.results.custom_fields", "map[string]interface {}"));
      }
    } else if (tarvex::EqualFoldKey(key, "status")) {
      // The value is kept whatever its type, null included: a null status gives an optional that
      // holds a JSON null, which differs from the empty optional of a missing key. The same goes
      // for vcpus and memory.
      vm.Status = v;
    } else if (tarvex::EqualFoldKey(key, "vcpus")) {
      vm.Vcpus = v;
    } else if (tarvex::EqualFoldKey(key, "memory")) {
      vm.Memory = v;
    }
    if (!st) return std::unexpected(st.error());
  }
  return vm;
}

// A reply's JSON, nested at most 64 levels deep.
errors::Result<json::value> ParseReply(std::string_view body) {
  json::error_code ec;
  json::parse_options opts;
  opts.max_depth = 64;
  // With ec passed in, malformed text is reported through it and not thrown. An empty body fails
  // as well, since it holds no complete JSON value.
  json::value root = json::parse(json::string_view(body.data(), body.size()), ec, {}, opts);
  if (ec) return errors::Fail("invalid JSON in NetBox reply: " + ec.message());
  return root;
}

}  // namespace

errors::Result<VmResults> DecodeVmResults(std::string_view body) {
  auto parsed = ParseReply(body);
  if (!parsed) return std::unexpected(parsed.error());
  json::value root = std::move(*parsed);
  VmResults page;
  // A bare null reads as an empty page with count 0 and no next link; DecodeVm and DecodePlaces
  // refuse it instead.
  if (root.is_null()) return page;
  if (!root.is_object()) return std::unexpected(Misfit(root, "VmResults", "main.VmResults"));
  for (const auto& member : root.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const json::value& v = member.value();
    errors::Status st;
    if (tarvex::EqualFoldKey(key, "count")) {
      st = ReadUint(v, "VmResults.count", page.Count);
    } else if (tarvex::EqualFoldKey(key, "next")) {
      st = ReadOptionalText(v, "VmResults.next", page.Next);
    } else if (tarvex::EqualFoldKey(key, "results")) {
      // Clearing first makes a second spelling of the key replace the earlier list and not add to
      // it; a null then leaves the list empty.
      page.Results.clear();
      if (v.is_array()) {
        for (const auto& entry : v.get_array()) {
          if (entry.is_null()) {
            // The empty slot keeps positions in Results equal to positions in the reply, so users
            // of the page must test each entry before reading it.
            page.Results.emplace_back();
            continue;
          }
          if (!entry.is_object()) {
            return std::unexpected(Misfit(entry, "VmResults.results", "main.NbVM"));
          }
          auto vm = ReadVm(entry.get_object());
          if (!vm) return std::unexpected(vm.error());
          page.Results.emplace_back(std::move(*vm));
        }
      } else if (!v.is_null()) {
        st = std::unexpected(Misfit(v, "VmResults.results", "[]main.NbVM"));
      }
    }
    if (!st) return std::unexpected(st.error());
  }
  return page;
}

namespace {

// The members of a patch without the braces around them: its own fields, then
// "custom_fields":{...} (left out when only own fields change).
std::string FieldsMember(const NbPatch& p) {
  // Each own field leaves a comma behind it, which either separates it from "custom_fields" or is
  // taken off again below.
  std::string out;
  for (const auto& [key, value] : p.Fields) {
    tarvex::AppendJsonString(out, key);
    out += ':';
    out += json::serialize(value);
    out += ',';
  }
  // With one own field vcpus of 4 and no custom fields, out is "vcpus":4, with a trailing comma;
  // the comma is dropped and the text returned. A patch with neither kind goes on and yields
  // "custom_fields":{}, so the result is never empty.
  if (!p.Fields.empty() && p.CustomFields.empty()) {
    out.pop_back();
    return out;
  }
  out += "\"custom_fields\":{";
  const auto& fields = p.CustomFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    tarvex::AppendJsonString(out, fields[i].first);
    out += ':';
    // An absent value must be written as an explicit null, because that is what clears the field;
    // leaving out the key would keep the old value in a partial update.
    if (fields[i].second) {
      tarvex::AppendJsonString(out, *fields[i].second);
    } else {
      out += "null";
    }
  }
  out += '}';
  return out;
}

}  // namespace

errors::Result<NbVM> DecodeVm(std::string_view body) {
  auto parsed = ParseReply(body);
  if (!parsed) return std::unexpected(parsed.error());
  json::value root = std::move(*parsed);
  // ReadVm needs an object, and get_object must not be reached with another type. A list or a null
  // therefore ends here.
  if (!root.is_object()) return errors::Fail("NetBox's reply is not an object");
  return ReadVm(root.get_object());
}

std::string NbPatch::Json() const {
  return "{" + FieldsMember(*this) + "}";
}

// The comma after the id can be written without a test because FieldsMember returns at least one
// member, even for an empty patch.
std::string NbPatch::ItemJson(std::uint64_t id) const {
  return "{\"id\":" + std::to_string(id) + "," + FieldsMember(*this) + "}";
}

// The items are copied in unchanged, so each must already be complete JSON. No items give [].
std::string BulkPatchJson(const std::vector<std::string>& items) {
  // Two brackets plus one comma per item, which is one byte more than a non-empty list needs:
  // items of 3 and 4 bytes reserve 11 and fill 10.
  std::size_t size = 2;
  for (const auto& item : items) size += item.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// Ids come back in reply order with duplicates kept. One bad entry fails the whole reply, so a
// caller gets no partial list.
errors::Result<std::vector<std::uint64_t>> DecodeUpdatedIds(std::string_view body) {
  auto parsed = ParseReply(body);
  if (!parsed) return std::unexpected(parsed.error());
  json::value root = std::move(*parsed);
  if (!root.is_array()) return errors::Fail("NetBox's reply to a bulk update is not a list");
  std::vector<std::uint64_t> ids;
  ids.reserve(root.get_array().size());
  for (const auto& entry : root.get_array()) {
    if (!entry.is_object()) {
      return errors::Fail("NetBox's reply to a bulk update lists something other than an object");
    }
    // Points into root, which has to stay alive and unchanged while the pointer is used. The last
    // key that matches decides.
    const json::value* id = nullptr;
    for (const auto& member : entry.get_object()) {
      std::string_view key(member.key().data(), member.key().size());
      if (tarvex::EqualFoldKey(key, "id")) id = &member.value();
    }
    std::uint64_t n = 0;
    // The null test has to come before ReadUint, which would accept null and leave n at 0,
    // reporting an id that the reply doesn't hold.
    if (!id || id->is_null()) return errors::Fail("NetBox reply: an updated object without id");
    if (auto st = ReadUint(*id, "NbVM.id", n); !st) return std::unexpected(st.error());
    ids.push_back(n);
  }
  return ids;
}

}  // namespace netbox

// Follows the form of a Go struct literal. Fields is left out when empty but CustomFields is
// always shown: one cleared field "a" prints
// main.NbPatch{CustomFields:map[string]*string{"a":nil}}. The log form differs from the request
// body, which Plain takes from Json.
void strfmt::Formatter<netbox::NbPatch>::Debug(std::string& out, const netbox::NbPatch& p) {
  out += "main.NbPatch{";
  if (!p.Fields.empty()) {
    out += "Fields:map[string]interface {}{";
    for (std::size_t i = 0; i < p.Fields.size(); ++i) {
      if (i) out += ", ";
      out += Quote(p.Fields[i].first) + ":" + boost::json::serialize(p.Fields[i].second);
    }
    out += "}, ";
  }
  out += "CustomFields:map[string]*string{";
  for (std::size_t i = 0; i < p.CustomFields.size(); ++i) {
    if (i) out += ", ";
    out += Quote(p.CustomFields[i].first) + ":";
    out += p.CustomFields[i].second ? Quote(*p.CustomFields[i].second) : std::string("nil");
  }
  out += "}}";
}

namespace netbox {

errors::Result<PlaceResults> DecodePlaces(std::string_view body) {
  auto parsed = ParseReply(body);
  if (!parsed) return std::unexpected(parsed.error());
  // A reference is enough because parsed lives until the function returns; the records copy what
  // they keep.
  const json::value& root = *parsed;
  if (!root.is_object()) return errors::Fail("NetBox's reply to a list is not an object");
  PlaceResults page;
  for (const auto& member : root.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const json::value& v = member.value();
    if (tarvex::EqualFoldKey(key, "count")) {
      if (auto st = ReadUint(v, "PlaceResults.count", page.Count); !st) {
        return std::unexpected(st.error());
      }
      continue;
    }
    if (!tarvex::EqualFoldKey(key, "results") || v.is_null()) continue;
    if (!v.is_array()) return std::unexpected(Misfit(v, "PlaceResults.results", "[]main.NbPlace"));
    for (const auto& entry : v.get_array()) {
      // Null entries leave no slot here, unlike in DecodeVmResults, so Results can be shorter than
      // the list in the reply.
      if (entry.is_null()) continue;
      if (!entry.is_object()) {
        return std::unexpected(Misfit(entry, "PlaceResults.results", "main.NbPlace"));
      }
      NbPlace place;
      for (const auto& m : entry.get_object()) {
        std::string_view k(m.key().data(), m.key().size());
        errors::Status st;
        if (tarvex::EqualFoldKey(k, "id")) {
          st = ReadUint(m.value(), "NbPlace.id", place.Id);
        } else if (tarvex::EqualFoldKey(k, "name")) {
          st = ReadOptionalText(m.value(), "NbPlace.name", place.Name);
        } else if (tarvex::EqualFoldKey(k, "cluster") && m.value().is_object()) {
          // The cluster nests as {"id","url","display","name"}.
          for (const auto& c : m.value().get_object()) {
            if (!tarvex::EqualFoldKey(std::string_view(c.key().data(), c.key().size()), "id")) {
              continue;
            }
            std::uint64_t id = 0;
            st = ReadUint(c.value(), "NbPlace.cluster.id", id);
            // ReadUint succeeds on null and leaves id at 0, so without the null test a cluster
            // with a null id would be recorded as cluster 0.
            if (st && !c.value().is_null()) place.Cluster = id;
          }
        } else if (tarvex::EqualFoldKey(k, "cluster") && !m.value().is_null()) {
          // A cluster given as a plain number or string is an error, while a null cluster matches
          // neither branch and leaves the place without one.
          st = std::unexpected(Misfit(m.value(), "NbPlace.cluster", "main.NbCluster"));
        }
        if (!st) return std::unexpected(st.error());
      }
      page.Results.push_back(std::move(place));
    }
  }
  return page;
}

// A name "a" in cluster 3 with nothing else set gives {"name":"a","cluster":3}. Name and cluster
// are written even at their defaults, so the caller must have set them.
std::string NbCreate::Json() const {
  std::string out = "{\"name\":";
  tarvex::AppendJsonString(out, Name);
  out += ",\"cluster\":" + std::to_string(Cluster);
  if (Device) out += ",\"device\":" + std::to_string(*Device);
  for (const auto& [key, value] : Own) {
    out += ',';
    tarvex::AppendJsonString(out, key);
    out += ':' + json::serialize(value);
  }
  // The test is needed because FieldsMember turns an empty patch into "custom_fields":{} and not
  // into nothing.
  if (!Fields.Empty()) out += "," + FieldsMember(Fields);
  out += '}';
  return out;
}

std::string CreateListJson(const std::vector<std::string>& items) {
  return BulkPatchJson(items);
}

errors::Result<std::vector<NbVM>> DecodeCreated(std::string_view body) {
  auto parsed = ParseReply(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::value& root = *parsed;
  std::vector<NbVM> out;
  // Handles one created object for both reply shapes. A null is refused here and not skipped,
  // since a dropped entry would shift the following VMs against the order of the requests.
  const auto one = [&](const json::value& v) -> errors::Status {
    if (!v.is_object()) return errors::Fail("NetBox's reply to a creation is not an object");
    auto vm = ReadVm(v.get_object());
    if (!vm) return std::unexpected(vm.error());
    out.push_back(std::move(*vm));
    return {};
  };
  if (root.is_array()) {
    for (const auto& v : root.get_array()) {
      if (auto st = one(v); !st) return std::unexpected(st.error());
    }
  } else if (auto st = one(root); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace netbox
