// The stand-in's virtual machines: seeding, NetBox's name and custom field filters and its
// ordering, a PATCH (of one VM or of a list: custom fields, status, vCPUs, memory) with NetBox's
// refusals,
// and an object's JSON form. No
// I/O, no locking (the server holds one lock around it). The VMs are kept in NetBox's order and
// indexed by name, so that a search for exact names costs as much as its matches, not as the whole
// store.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/netbox_standin_types.hpp"

namespace netbox_standin {

// NetBox's natural order of names, approximated in ASCII: runs of digits compare by number,
// other characters without regard to letter case. Returns <0, 0 or >0.
int NaturalCompare(std::string_view a, std::string_view b);

// cf_<field>=<value>: the field's text value matches by the field's filter logic; an empty
// value (one NetBox stripped to nothing) matches no VM.
struct CustomFieldFilter {
  std::string field;
  std::string value;
};

// The filters of a search. Each name list is ORed, an empty list filters nothing; every custom
// field filter must hold as well.
struct SearchFilter {
  std::vector<std::string> contains;  // name__ic: substring, ignoring ASCII letter case
  std::vector<std::string> exact;  // name: whole name (ignoring ASCII letter case if folding); an
                                   // empty one (a blank value) matches no VM
  std::vector<CustomFieldFilter> customFields{};  // ignoring ASCII letter case
};

class Store {
 public:
  explicit Store(std::vector<std::string> customFields = kCustomFields);
  // The indexes point into the store: moving keeps them right, a copy would not.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;

  // Adds a VM, or replaces the one with the same id. Custom fields NetBox does not know are
  // dropped, missing ones set to null. Returns the id.
  std::uint64_t Add(Vm vm);
  const Vm* Find(std::uint64_t id) const;
  bool Remove(std::uint64_t id);
  std::vector<Vm> All() const;  // by id

  // The matching VMs in NetBox's order: by name (natural order), then by id. With exact names
  // it looks them up rather than scanning every VM. Custom field filters of fields the store
  // does not know match nothing.
  std::vector<const Vm*> Search(const SearchFilter& filter) const;

  bool HasCustomField(std::string_view field) const;
  // Defines a text custom field on VMs (every VM then lists it as null), or removes one with its
  // values, as an administrator does in NetBox. Known fields are left alone.
  void AddCustomField(std::string field);
  void RemoveCustomField(std::string_view field);
  // The field's validation regex (ECMAScript, matched at the start of the value as Python's
  // re.match does); empty: none. A VM whose merged fields fail it is refused every update.
  void SetCustomFieldRegex(std::string_view field, std::string regex);
  // How cf_ filters of this field match; Loose unless set. Unknown fields are left alone.
  void SetCustomFieldFilterLogic(std::string_view field, FilterLogic logic);

  // Whether the exact name filter ignores ASCII letter case (the default) or compares bytes;
  // NetBox releases and database collations differ on it.
  void SetExactNameFolding(bool fold) { foldExact_ = fold; }

  // The status choices VMs may take, in NetBox's order; kStatusChoices42 unless set. A VM
  // whose status is not among them reads back with its value as its label.
  void SetStatusChoices(std::vector<StatusChoice> choices) { choices_ = std::move(choices); }

  // Applies the body of a PATCH of the VM, a JSON object: "status", "vcpus", "memory" and
  // "custom_fields" (merged: null clears a field, fields left out keep their values); other keys
  // are ignored, as NetBox ignores read-only and unknown ones. On refusal returns NetBox's 400
  // reply body and leaves the VM as it was.
  std::expected<const Vm*, std::string> Patch(std::uint64_t id, const boost::json::object& body);

  // One item of a PATCH of the VM list: the VM and the item (its "id" is not read again).
  struct Update {
    std::uint64_t id = 0;
    const boost::json::object* body = nullptr;
  };
  // Applies every update as Patch does, or none: ids the store lacks are skipped, of an id given
  // twice only the later update counts. Returns the updated VMs in NetBox's order; on refusal
  // the 400 reply body of the first refused update in that order, leaving every VM as it was.
  std::expected<std::vector<const Vm*>, std::string> PatchEach(const std::vector<Update>& updates);

  // The VM as NetBox's REST API shows it, with its status's label (see RenderVm).
  boost::json::object Render(const Vm& vm, std::string_view origin,
                             bool configContext = true) const;

  // Clusters and devices, as an administrator makes them. Add replaces one of the same id and
  // returns the id. Named gives those of exactly this name (by the exact filter's letter case
  // rule), by id; no name: all of them.
  std::uint64_t AddCluster(Cluster cluster);
  const Cluster* FindCluster(std::uint64_t id) const;
  std::vector<const Cluster*> ClustersNamed(std::optional<std::string_view> name) const;
  std::uint64_t AddDevice(Device device);
  std::vector<const Device*> DevicesNamed(std::optional<std::string_view> name) const;

  // A VM made from one item of a POST (a JSON object), as NetBox 3.1 checks it: name (stripped
  // of blanks, at most 64 characters) and cluster required, custom fields merged as a PATCH
  // does, a status of NetBox's choices, the name unique in the cluster among VMs without a
  // tenant (case-sensitive, and only against the VMs already made: one new name twice in a list
  // makes two VMs), `device` dropped. The refusal is the item's error object, {} when it passes.
  std::expected<Vm, boost::json::object> CheckNew(const boost::json::value& item) const;
  // Makes every checked VM, in the order given; returns their ids.
  std::vector<std::uint64_t> Create(std::vector<Vm> vms);

 private:
  // NetBox's order: by name (natural order, ties lower case first), then by id.
  struct NetBoxOrder {
    bool operator()(const Vm* a, const Vm* b) const;
  };
  // The VM's custom fields with fields merged in, or NetBox's 400 reply body.
  std::expected<boost::json::object, std::string> MergeCustomFields(
      const Vm& vm, const boost::json::value& fields) const;
  // The VM with the body applied, or NetBox's 400 reply body.
  std::expected<Vm, std::string> Patched(const Vm& vm, const boost::json::object& body) const;
  void Index(const Vm& vm);
  void Unindex(const Vm& vm);

  std::vector<std::string> fields_;  // sorted by name, the order NetBox lists them in
  std::vector<FilterLogic> logic_;   // of each field in fields_
  std::vector<std::string> regex_;   // of each field in fields_; empty: none
  std::map<std::uint64_t, Vm> vms_;  // its nodes stay put, so the indexes point into it
  std::set<const Vm*, NetBoxOrder> ordered_;
  std::unordered_multimap<std::string, const Vm*> byFoldedName_;  // ASCII lower-cased name
  std::vector<StatusChoice> choices_ = kStatusChoices42;
  std::uint64_t nextId_ = 1;
  bool foldExact_ = true;
  std::map<std::uint64_t, Cluster> clusters_;
  std::map<std::uint64_t, Device> devices_;
};

// The VM as NetBox's REST API shows it; origin is "scheme://host[:port]". Without its config
// context (the merged configuration data NetBox renders for each VM, "{}" when none applies)
// when the request asks exclude=config_context.
boost::json::object RenderVm(const Vm& vm, std::string_view origin, std::string_view statusLabel,
                             bool configContext = true);
// A cluster as NetBox nests it in other objects: {"id","url","display","name"}.
boost::json::object RenderNestedCluster(const Cluster& cluster, std::string_view origin);
// A device as NetBox's device list shows it (the keys tarvex reads, and the config context
// unless left out).
boost::json::object RenderDevice(const Device& device, const Cluster* cluster,
                                 std::string_view origin, bool configContext);

// The path of the virtual machine list, and of one VM below it (with its trailing slash).
inline constexpr std::string_view kVmListPath = "/api/virtualization/virtual-machines/";
inline constexpr std::string_view kClusterListPath = "/api/virtualization/clusters/";
inline constexpr std::string_view kDeviceListPath = "/api/dcim/devices/";
std::string VmPath(std::uint64_t id);

}  // namespace netbox_standin
