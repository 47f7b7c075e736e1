#include "netbox/records.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tarvex/fold.hpp"
#include "tarvex/vmlist_json.hpp"

namespace netbox {

namespace json = boost::json;

namespace {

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
  if (v.is_null()) return {};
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
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(Misfit(v, field, "*string"));
  out.emplace(v.get_string().data(), v.get_string().size());
  return {};
}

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
    }
    if (!st) return std::unexpected(st.error());
  }
  return vm;
}

}  // namespace

errors::Result<VmResults> DecodeVmResults(std::string_view body) {
  json::error_code ec;
  json::parse_options opts;
  opts.max_depth = 64;
  json::value root = json::parse(json::string_view(body.data(), body.size()), ec, {}, opts);
  if (ec) return errors::Fail("invalid JSON in NetBox reply: " + ec.message());
  VmResults page;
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
      page.Results.clear();
      if (v.is_array()) {
        for (const auto& entry : v.get_array()) {
          if (entry.is_null()) {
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

std::string NbPatch::Json() const {
  std::string out = "{\"custom_fields\":{";
  for (std::size_t i = 0; i < CustomFields.size(); ++i) {
    if (i) out += ',';
    tarvex::AppendJsonString(out, CustomFields[i].first);
    out += ':';
    if (CustomFields[i].second) {
      tarvex::AppendJsonString(out, *CustomFields[i].second);
    } else {
      out += "null";
    }
  }
  out += "}}";
  return out;
}

}  // namespace netbox

void strfmt::Formatter<netbox::NbPatch>::Debug(std::string& out, const netbox::NbPatch& p) {
  out += "main.NbPatch{CustomFields:map[string]*string{";
  for (std::size_t i = 0; i < p.CustomFields.size(); ++i) {
    if (i) out += ", ";
    out += Quote(p.CustomFields[i].first) + ":";
    out += p.CustomFields[i].second ? Quote(*p.CustomFields[i].second) : std::string("nil");
  }
  out += "}}";
}
