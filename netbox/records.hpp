// The parts of NetBox's replies and requests the reconciliation reads and writes.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "strfmt/strfmt.hpp"

namespace netbox {

// One virtual machine as NetBox lists it.
struct NbVM {
  std::uint64_t Id = 0;
  std::string Url;
  std::optional<std::string> Display;
  std::optional<std::string> Name;
  // Absent when the object carries no "custom_fields" (or null).
  std::optional<boost::json::object> CustomFields;
  // NetBox's own fields as the object holds them, of whatever JSON type; absent when it lacks
  // the key. status reads as {"value","label"}, vcpus as a number such as 2.0.
  std::optional<boost::json::value> Status;
  std::optional<boost::json::value> Vcpus;
  std::optional<boost::json::value> Memory;
};

// One page of a virtual-machine search.
struct VmResults {
  std::uint64_t Count = 0;
  std::optional<std::string> Next;
  std::vector<std::optional<NbVM>> Results;  // a null entry stays an empty slot
};

// Decodes a search page. Member names match regardless of case; values of the wrong JSON type
// make the page undecodable.
errors::Result<VmResults> DecodeVmResults(std::string_view body);
// Decodes one virtual machine, as NetBox answers a GET of its object URL.
errors::Result<NbVM> DecodeVm(std::string_view body);

// The body of an update: only the fields that change, in the order they were decided; an
// absent value clears the field.
struct NbPatch {
  std::vector<std::pair<std::string, std::optional<std::string>>> CustomFields;
  // NetBox's own fields of the VM that change (status, vcpus, memory), written before the custom
  // fields; without them the body is only "custom_fields", and with only them it has none.
  std::vector<std::pair<std::string, boost::json::value>> Fields{};

  bool Empty() const { return CustomFields.empty() && Fields.empty(); }
  std::string Json() const;
  // The same body as one item of a bulk update: {"id":N,"custom_fields":{...}}.
  std::string ItemJson(std::uint64_t id) const;
};

// The body of a bulk update of the VM list: the items' JSON (ItemJson) as one JSON list.
std::string BulkPatchJson(const std::vector<std::string>& items);

// The ids of the objects a bulk update's reply lists: NetBox answers with the objects it
// updated and leaves out an id it does not hold.
errors::Result<std::vector<std::uint64_t>> DecodeUpdatedIds(std::string_view body);

// One object of a device or cluster list, with what creating VMs reads of it.
struct NbPlace {
  std::uint64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::uint64_t> Cluster;  // a device's cluster; absent when it has none
};
// A page of a device or cluster list: its count and its objects (null entries skipped).
struct PlaceResults {
  std::uint64_t Count = 0;
  std::vector<NbPlace> Results;
};
errors::Result<PlaceResults> DecodePlaces(std::string_view body);

// The body of a creation of one VM: its name, cluster and host device, the custom fields to set
// and NetBox's own fields of the VM (status, vcpus, memory: their JSON values).
struct NbCreate {
  std::string Name;
  std::uint64_t Cluster = 0;
  std::optional<std::uint64_t> Device;
  NbPatch Fields;
  std::vector<std::pair<std::string, boost::json::value>> Own;
  std::string Json() const;
};
// The body of a creation of several VMs: their JSON (NbCreate::Json) as one JSON list.
std::string CreateListJson(const std::vector<std::string>& items);
// The VMs a creation's reply lists (one object, or a list of them in request order).
errors::Result<std::vector<NbVM>> DecodeCreated(std::string_view body);

}  // namespace netbox

template <>
struct strfmt::Formatter<netbox::NbPatch> {
  static constexpr strfmt::Kind kind = strfmt::Kind::Other;
  static void Plain(std::string& out, const netbox::NbPatch& p) { out += p.Json(); }
  static void Debug(std::string& out, const netbox::NbPatch& p);
  static std::string TypeName(const netbox::NbPatch&) { return "main.NbPatch"; }
};
