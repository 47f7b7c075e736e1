// Inventory documents for the fleet tests: a libvirt hypervisor and its VMs, each VM given a
// runtime id so that it counts as running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/netbox_standin.hpp"
#include "tarvex/types.hpp"
#include "tarvex/uuid.hpp"

namespace testsupport {

// A document of VMs (name and title) of hypervisor `hv`, whose FQDN is `<hv>.example.org`.
inline std::shared_ptr<tarvex::VmList> MakeDocument(
    const std::vector<std::pair<std::string, std::string>>& vms, std::string hv) {
  auto list = std::make_shared<tarvex::VmList>();
  list->HV.Name = std::move(hv);
  list->HV.FQDN = list->HV.Name + ".example.org";
  list->HV.Type = tarvex::HvTypeLibvirt;
  list->VMsNull = false;
  std::uint64_t id = 1;
  for (const auto& [name, title] : vms) {
    tarvex::VM vm;
    vm.Name = name;
    vm.Title = title;
    vm.RuntimeId = id++;
    list->VMs[name] = vm;
  }
  return list;
}

// A running VM of the reconciliation tests: its name and title, a fixed UUID and runtime id 42.
inline tarvex::VM MakeVm(std::string name, std::optional<std::string> title) {
  tarvex::VM vm;
  vm.Name = std::move(name);
  vm.Title = std::move(title);
  vm.UUID = *tarvex::Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  vm.RuntimeId = 42;
  return vm;
}

// What tarvex asked NetBox, by kind: the name__ic searches, the other GETs, the PATCHes.
struct SeenRequests {
  std::vector<std::string> searches, exact, patches;
};
inline SeenRequests SortRequests(const std::vector<netbox_standin::LoggedRequest>& log) {
  SeenRequests s;
  for (const auto& r : log) {
    if (r.method == "PATCH") {
      s.patches.push_back(r.target);
    } else if (r.target.find("name__ic=") != std::string::npos) {
      s.searches.push_back(r.target);
    } else {
      s.exact.push_back(r.target);
    }
  }
  return s;
}

}  // namespace testsupport
