// What one VM's NetBox custom fields must become: a pure function of the object NetBox holds
// and of what the hypervisor reports, so the decision table can be tested without any I/O.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netbox/records.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/types.hpp"

namespace nbsync {

// A custom field's current value as NetBox returned it.
struct CurrentValue {
  enum class Kind { Missing, Null, Text, Other };
  Kind kind = Kind::Missing;
  std::string text;  // the text, or for Other the value in JSON

  bool HoldsValue() const { return kind == Kind::Text || kind == Kind::Other; }
};

CurrentValue CurrentOf(const std::optional<boost::json::object>& customFields,
                       std::string_view key);

// One field that goes into the patch.
struct FieldChange {
  std::string key;
  CurrentValue current;
  std::optional<std::string> value;      // absent: the field is cleared
  std::optional<std::uint64_t> runtime;  // set for a libvirt vm_id, shown as a number in logs
};

// The fields that differ, in the order hv_node, vm_title, vm_uuid, vm_id. A current value of
// another JSON type than text never equals a wanted text, so it is overwritten.
std::vector<FieldChange> DecideFields(const std::optional<boost::json::object>& customFields,
                                      const tarvex::Hypervisor& hv, const tarvex::VM& vm);

netbox::NbPatch PatchOf(const std::vector<FieldChange>& changes);

// What the four fields must hold for this VM, as one text: equal texts mean the same wanted
// values (a field to set, to clear or to leave alone), so a check of NetBox made for one holds
// for the other.
std::string WantedValues(const tarvex::Hypervisor& hv, const tarvex::VM& vm);

}  // namespace nbsync

// %#v: texts quoted, a missing or null value as <nil>, other JSON values as JSON.
template <>
struct strfmt::Formatter<nbsync::CurrentValue> {
  static constexpr strfmt::Kind kind = strfmt::Kind::Other;
  static void Plain(std::string& out, const nbsync::CurrentValue& v) { Debug(out, v); }
  static void Debug(std::string& out, const nbsync::CurrentValue& v) {
    using K = nbsync::CurrentValue::Kind;
    if (v.kind == K::Text) {
      out += Quote(v.text);
    } else if (v.kind == K::Other) {
      out += v.text;
    } else {
      out += "<nil>";
    }
  }
  static std::string TypeName(const nbsync::CurrentValue&) { return "interface {}"; }
};
