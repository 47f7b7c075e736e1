#include "sync/creation.hpp"

#include "sync/reconcile.hpp"

namespace nbsync {

OwnFields DefaultOwnFields(const tarvex::Hypervisor& hv, const tarvex::VM& vm) {
  if (hv.Type != tarvex::HvTypeLibvirt) return {};
  return {{"status", vm.RuntimeId ? "active" : "offline"}};
}

netbox::NbCreate CreationOf(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                            const fleet::Placement& where, OwnFields own) {
  netbox::NbCreate c;
  c.Name = vm.Name;
  c.Cluster = where.cluster;
  c.Device = where.device;
  // A VM NetBox has just made holds no custom field: the update of one that holds none.
  c.Fields = PatchOf(DecideFields(std::nullopt, hv, vm));
  c.Own = std::move(own);
  return c;
}

}  // namespace nbsync
