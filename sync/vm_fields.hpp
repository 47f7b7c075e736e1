// NetBox's own fields of a VM that tarvex keeps in line with a report (--vm-fields): status,
// vcpus and memory. What a report calls for, and what of it the VM NetBox holds lacks: pure
// functions of the report and the object, so that updates and creations decide alike and the
// table can be tested without I/O.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netbox/records.hpp"
#include "sync/counts.hpp"
#include "tarvex/types.hpp"

namespace nbsync {

// The fields --vm-fields names.
struct VmFieldSet {
  bool status = false;
  bool vcpus = false;
  bool memory = false;

  bool Any() const { return status || vcpus || memory; }
  friend bool operator==(const VmFieldSet&, const VmFieldSet&) = default;
};

// The set a validated list names ("status,memory"); an item it does not know adds nothing.
VmFieldSet ParseVmFieldSet(std::string_view list);

// The only statuses tarvex sets; every other one is the operator's.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusOffline = "offline";

// A field left alone because the report's dom_spec does not give it: which ("vcpus", "memory"
// or "vcpus and memory") and what is wrong, worded for a warning.
struct DomSpecProblem {
  std::string fields;
  std::string what;

  friend bool operator==(const DomSpecProblem&, const DomSpecProblem&) = default;
};

// What a report calls for, field by field; absent where it calls for nothing: a field not in
// the set, a report of another type than libvirt (its dom_spec is not libvirt's, and it carries
// no running state), no dom_spec, or one that does not give the value.
struct WantedVmFields {
  std::optional<std::string> status{};  // kStatusActive with a runtime id, else kStatusOffline
  std::optional<std::uint32_t> vcpus{};
  std::optional<std::uint32_t> memoryMiB{};
  std::vector<DomSpecProblem> problems{};

  friend bool operator==(const WantedVmFields&, const WantedVmFields&) = default;
};

WantedVmFields WantVmFields(const VmFieldSet& set, const tarvex::Hypervisor& hv,
                            const tarvex::VM& vm);

// The wanted fields as members of a JSON body (a PATCH or a POST), in the order status, vcpus,
// memory.
std::vector<std::pair<std::string, boost::json::value>> WantedMembers(const WantedVmFields& wanted);

// The wanted values as one text for the change cache, empty when the set is: a report whose
// text is the same calls for the same values.
std::string WantedText(const VmFieldSet& set, const WantedVmFields& wanted);

// One of NetBox's own fields that goes into the patch.
struct VmFieldChange {
  VmField field;
  std::string key;           // its name: "status", "vcpus" or "memory"
  std::string current;       // what NetBox holds, for the log: "active", 2.0, <nil>
  boost::json::value value;  // what is written

  // The new value for the log: a text quoted, a number as it is.
  std::string Shown() const;
  friend bool operator==(const VmFieldChange&, const VmFieldChange&) = default;
};

// The wanted fields NetBox does not hold yet, in the order status, vcpus, memory. A value of
// another JSON type than the field's never equals the wanted one, so it is overwritten. Status
// moves only from active to offline and back. A shut-off report of a VM whose hv_node in NetBox
// names another hypervisor (the shut-off copy of a VM that runs there) changes none of them.
std::vector<VmFieldChange> DiffVmFields(const WantedVmFields& wanted, const netbox::NbVM& found,
                                        const tarvex::Hypervisor& hv, const tarvex::VM& vm);

// What clearing an orphan changes besides its custom fields: an active one goes offline when
// the set holds status and its hypervisor is libvirt (other types report no running state).
std::optional<VmFieldChange> OrphanStatus(const VmFieldSet& set, const tarvex::Hypervisor& hv,
                                          const netbox::NbVM& orphan);

}  // namespace nbsync
