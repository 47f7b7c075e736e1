// The service's options record and everything start-up does with it that involves no I/O:
// the option table, the validation rules, the readable dump and the canonical NetBox URI.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/args.hpp"
#include "tarvex/validate.hpp"

namespace service {

struct Args {
  tarvex::CommonArgs CommonArgs;
  std::optional<std::string> DumpDir;
  std::string ListenAddr;
  std::string NbUri;
  std::string NbToken;  // a secret: never logged in the clear

  // Options for large fleets; their defaults keep the behaviour described for the options above.
  std::string Lookup;   // "search": one name__ic search per VM; "bulk": by exact name, in batches
  std::string Patch;    // "single": one PATCH per VM; "bulk": many VMs to a PATCH of the VM list
  std::string Recheck;  // a duration; "0": every VM is looked up on every report
  std::string NbConns;  // connections to NetBox at most

  // Options that keep NetBox in line with what no longer reports; off by default.
  std::string Orphans;        // "off", "report" or "clear": VMs NetBox places on a hypervisor that
                              // no longer lists them
  std::string OrphanGrace;    // consecutive reports a VM must be missing from before it counts
  bool RunningOwner = false;  // a shut-off VM never takes hv_node from another hypervisor
  bool MetricsPerHv = false;  // a gauge per hypervisor with the time of its last report

  // Options for operations; off by default.
  std::string Metrics;   // tcp://HOST:PORT of the metrics listener; empty: none
  bool DryRun = false;   // everything but the PATCH, which is logged instead
  bool NbCheck = false;  // check NetBox at start and on each reload, and log the finding

  // The memory documents in flight may hold at once, a size such as 1GiB.
  std::string Inflight;

  // NetBox's own fields of a VM kept in line with the report, a comma list of "status",
  // "vcpus" and "memory"; empty: none.
  std::string VmFields;
  // Options that add to NetBox what it lacks; off by default.
  bool Create = false;  // create the VMs of a verified report that NetBox lacks
  std::string Cluster;  // the cluster of those whose hypervisor's device names none; empty: none
};

inline constexpr const char* kDefaultListenAddr = "tcp://:44333";
inline constexpr const char* kLookupSearch = "search";
inline constexpr const char* kLookupBulk = "bulk";
inline constexpr const char* kPatchSingle = "single";
inline constexpr const char* kPatchBulk = "bulk";
inline constexpr const char* kDefaultRecheck = "0";
inline constexpr const char* kDefaultNbConns = "16";
inline constexpr const char* kFleetOptions = "Fleet Options";
inline constexpr const char* kOrphansOff = "off";
inline constexpr const char* kOrphansReport = "report";
inline constexpr const char* kOrphansClear = "clear";
inline constexpr const char* kDefaultOrphanGrace = "2";
inline constexpr const char* kInventoryOptions = "Inventory Options";
inline constexpr const char* kMemoryOptions = "Memory Options";
inline constexpr const char* kDefaultInflight = "1GiB";
// The least --inflight takes: what the largest document may cost (kMaxDocumentBytes with its
// decoding, cmd/tarvex/inflight.hpp), rounded up to whole MiB; a smaller bound could never let
// such a document in.
inline constexpr const char* kMinInflight = "871MiB";
inline constexpr const char* kVmFieldOptions = "VM Field Options";
// The items --vm-fields takes, as the "oneof" rule lists them.
inline constexpr const char* kVmFieldItems = "status vcpus memory";
inline constexpr const char* kCreationOptions = "Creation Options";

// The parser that fills `args` from the command line, the environment and the defaults.
cli::Parser NewArgsParser(Args& args, const std::string& programName);

// The fields of `args` with their validation rules, in field order.
std::vector<tarvex::ValidationField> ValidationFields(const Args& args);

// The dump directory made absolute and clean ("~" expanded), always ending with "/".
errors::Status CanonicalDumpDir(std::string& dir);

// The fleet options as values, after validation; an empty text stands for the default.
bool BulkLookup(const Args& args);
bool BulkPatch(const Args& args);
std::chrono::nanoseconds RecheckDuration(const Args& args);
std::size_t NbConnections(const Args& args);
// True when a fleet or operations option is not at its default.
bool FleetOptionsGiven(const Args& args);
// The inventory options as values, after validation.
bool ReportOrphans(const Args& args);  // report or clear
bool ClearOrphans(const Args& args);
unsigned OrphanGrace(const Args& args);
// True when an inventory option is not at its default.
bool InventoryOptionsGiven(const Args& args);
// The bound of --inflight in bytes, after validation.
std::uint64_t InflightBytes(const Args& args);
// True when a creation option is given.
bool CreationOptionsGiven(const Args& args);

// The items of --vm-fields as given, split at commas; none when it is empty.
std::vector<std::string> VmFieldList(const Args& args);

// The NetBox URI with trailing "/" removed, "/api" appended unless it ends so, and one "/".
std::string CanonicalNbUri(std::string uri);

}  // namespace service

// %#v of the options: every field by name over several lines, the token masked.
template <>
struct strfmt::Formatter<service::Args> {
  static constexpr Kind kind = Kind::Other;
  static void Plain(std::string& out, const service::Args& a) { Debug(out, a); }
  static void Debug(std::string& out, const service::Args& a);
  static std::string TypeName(const service::Args&) { return "*main.Args"; }
};
