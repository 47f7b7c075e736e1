// Which hypervisor a VM's hv_node belongs to when more than one reports it. A libvirt VM is often
// defined on two hypervisors (a migration leaves a shut-off definition behind, some clusters
// define every VM everywhere); the one that runs it owns it. A report that shows the VM shut off
// (no runtime id) therefore never takes hv_node from another hypervisor, and a report that
// shows it running always does. Other hypervisor types carry no running state.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

#include "tarvex/types.hpp"

namespace fleet {

// True when the report shows the VM shut off and NetBox's hv_node names another hypervisor: a
// text that is not blank and not this hypervisor's name (in any letter case). A missing, null
// or blank hv_node is filled as usual, and one naming this hypervisor is kept up to date.
bool OwnedElsewhere(const std::optional<boost::json::object>& customFields,
                    const tarvex::Hypervisor& hv, const tarvex::VM& vm);

}  // namespace fleet
