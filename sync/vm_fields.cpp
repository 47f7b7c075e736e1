#include "sync/vm_fields.hpp"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

#include "domxml/resources.hpp"
#include "fleet/ownership.hpp"
#include "strfmt/strfmt.hpp"

namespace nbsync {

namespace json = boost::json;

namespace {

// The value of NetBox's status, read as {"value","label"} (or, from a proxy that flattens it,
// the plain value); none for anything else.
std::optional<std::string_view> StatusValue(const std::optional<json::value>& status) {
  if (!status) return std::nullopt;
  const json::value* v = &*status;
  if (v->is_object()) v = v->get_object().if_contains("value");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

// A whole number NetBox holds, read from an integer or a number such as 2.0.
std::optional<std::uint64_t> WholeNumber(const std::optional<json::value>& v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    return v->get_int64() < 0 ? std::nullopt : std::optional<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // Beyond 2^53 doubles skip whole numbers; nothing NetBox holds is near.
    if (d < 0 || d > 9007199254740992.0 || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// A value as the log shows it: a text quoted, a number as NetBox wrote it (2.0 stays 2.0),
// null or missing as <nil>, anything else as JSON.
std::string Shown(const std::optional<json::value>& v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return strfmt::Quote(std::string_view(v->get_string()));
  if (v->is_double()) {
    char buf[64];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, v->get_double(), std::chars_format::fixed);
    if (ec != std::errc{}) return json::serialize(*v);
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  return json::serialize(*v);
}

std::string FieldNames(bool vcpus, bool memory) {
  if (vcpus && memory) return "vcpus and memory";
  return vcpus ? "vcpus" : "memory";
}

}  // namespace

VmFieldSet ParseVmFieldSet(std::string_view list) {
  VmFieldSet set;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item == "status") set.status = true;
    if (item == "vcpus") set.vcpus = true;
    if (item == "memory") set.memory = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return set;
}

WantedVmFields WantVmFields(const VmFieldSet& set, const tarvex::Hypervisor& hv,
                            const tarvex::VM& vm) {
  WantedVmFields wanted;
  if (hv.Type != tarvex::HvTypeLibvirt) return wanted;
  if (set.status) {
    wanted.status = std::string(vm.RuntimeId ? kStatusActive : kStatusOffline);
  }
  // A missing or null dom_spec leaves both alone without a word: the agent sent none.
  if (!(set.vcpus || set.memory) || !vm.DomSpec) return wanted;
  auto decoded = domxml::DecodeResources(*vm.DomSpec);
  if (!decoded) {
    wanted.problems.push_back({FieldNames(set.vcpus, set.memory), decoded.error().message()});
    return wanted;
  }
  const auto take = [&](const domxml::Field<std::uint32_t>& field, const char* name,
                        std::optional<std::uint32_t>& out) {
    if (!field) return;  // no element: nothing to set
    if (*field) {
      out = **field;
    } else {
      wanted.problems.push_back({name, field->error().message()});
    }
  };
  if (set.vcpus) take(decoded->Vcpus, "vcpus", wanted.vcpus);
  if (set.memory) take(decoded->MemoryMiB, "memory", wanted.memoryMiB);
  return wanted;
}

std::vector<std::pair<std::string, json::value>> WantedMembers(const WantedVmFields& wanted) {
  std::vector<std::pair<std::string, json::value>> out;
  if (wanted.status) out.emplace_back("status", json::string(*wanted.status));
  if (wanted.vcpus) out.emplace_back("vcpus", *wanted.vcpus);
  if (wanted.memoryMiB) out.emplace_back("memory", *wanted.memoryMiB);
  return out;
}

std::string WantedText(const VmFieldSet& set, const WantedVmFields& wanted) {
  if (!set.Any()) return {};
  // After the custom fields' text, whose last field ends it unambiguously; "~": leave alone.
  std::string out = "|";
  out += wanted.status ? (*wanted.status == kStatusActive ? "a" : "o") : "~";
  out += wanted.vcpus ? "v" + std::to_string(*wanted.vcpus) : std::string("~");
  out += wanted.memoryMiB ? "m" + std::to_string(*wanted.memoryMiB) : std::string("~");
  return out;
}

std::string VmFieldChange::Shown() const {
  return nbsync::Shown(value);
}

std::vector<VmFieldChange> DiffVmFields(const WantedVmFields& wanted, const netbox::NbVM& found,
                                        const tarvex::Hypervisor& hv, const tarvex::VM& vm) {
  std::vector<VmFieldChange> changes;
  // The shut-off copy of a VM that NetBox places on another hypervisor speaks for none of its
  // fields: the running one does, and its definition here may be stale.
  if (fleet::OwnedElsewhere(found.CustomFields, hv, vm)) return changes;
  if (wanted.status) {
    const auto current = StatusValue(found.Status);
    const bool toOffline = *wanted.status == kStatusOffline && current == kStatusActive;
    const bool toActive = *wanted.status == kStatusActive && current == kStatusOffline;
    if (toOffline || toActive) {
      changes.push_back(
          {VmField::Status, "status", strfmt::Quote(*current), json::string(*wanted.status)});
    }
  }
  const auto number = [&](VmField field, const std::optional<json::value>& held,
                          std::optional<std::uint32_t> want) {
    if (!want || WholeNumber(held) == std::optional<std::uint64_t>(*want)) return;
    changes.push_back({field, kVmFields[static_cast<std::size_t>(field)], Shown(held), *want});
  };
  number(VmField::Vcpus, found.Vcpus, wanted.vcpus);
  number(VmField::Memory, found.Memory, wanted.memoryMiB);
  return changes;
}

std::optional<VmFieldChange> OrphanStatus(const VmFieldSet& set, const tarvex::Hypervisor& hv,
                                          const netbox::NbVM& orphan) {
  if (!set.status || hv.Type != tarvex::HvTypeLibvirt) return std::nullopt;
  if (StatusValue(orphan.Status) != kStatusActive) return std::nullopt;
  return VmFieldChange{VmField::Status, "status", strfmt::Quote(kStatusActive),
                       json::string(kStatusOffline)};
}

}  // namespace nbsync
