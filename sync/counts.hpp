// What the NetBox side counts, as an interface the program's metrics implement: the names, help
// and labels of the counters stay with the registry that exposes them.
#pragma once

#include <array>
#include <cstddef>

namespace nbsync {

// What became of one VM of a document.
enum class VmOutcome : std::size_t {
  Unchanged,
  Patched,
  NotFound,
  Failed,
  SkippedByCache,
  DryRun,
  Superseded,
  OwnedElsewhere,  // shut off here, placed on another hypervisor in NetBox: left alone
  Created,         // NetBox lacked it, and it was made
  CreateFailed,    // NetBox lacked it, and refused to make it (or could not be asked)
  kCount
};

// What became of the orphans found after a report: reported, cleared, spared by the safety
// valve, or a clear that failed.
enum class OrphanAction : std::size_t { Reported, Cleared, Spared, Failed, kCount };

// NetBox's own fields of a VM that --vm-fields keeps, in the order of their counters.
enum class VmField : std::size_t { Status, Vcpus, Memory, kCount };
inline constexpr std::array<const char*, 3> kVmFields = {"status", "vcpus", "memory"};

// The custom fields the reconciliation writes, in the order of the check's gauges.
inline constexpr std::array<const char*, 4> kCustomFields = {"hv_node", "vm_title", "vm_uuid",
                                                             "vm_id"};

// What the Syncer counts; the program's metrics implement it.
class Counts {
 public:
  virtual ~Counts() = default;
  virtual void Vm(VmOutcome outcome) = 0;
  virtual void Orphans(OrphanAction action, std::size_t n = 1) = 0;
  // One of NetBox's own fields that NetBox accepted in an update.
  virtual void VmFieldUpdated(VmField field) = 0;
  // The NetBox check's findings: 1 yes, 0 no, -1 not known.
  virtual void CheckReachable(int v) = 0;
  virtual void CheckTokenAccepted(int v) = 0;
  virtual void CheckCustomField(std::size_t field, int v) = 0;
};

}  // namespace nbsync
