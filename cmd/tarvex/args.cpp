/*
 * Defines the service's options, the rules their texts must meet and the conversions from text to
 * working values. Parsing fills an Args through pointers, ValidationFields pairs its texts with
 * rules, and small functions convert a text each time a value is asked for. Those conversions fall
 * back to a default or to zero instead of failing, so a bad text has to be caught by validation
 * before they are relied on. The debug dump at the end uses the same conversions to decide which
 * groups of options differ from their defaults and need showing.
 */
#include "cmd/tarvex/args.hpp"

#include <charconv>

#include "cli/duration.hpp"
#include "cli/size.hpp"
#include "paths/paths.hpp"

#ifndef TARVEX_DEFAULT_NBURI
#define TARVEX_DEFAULT_NBURI "https://netbox.invalid/api/"
#endif

namespace service {

// The options hold pointers into args, so args must stay alive and in the same place for as long
// as the parser may write to it.
cli::Parser NewArgsParser(Args& args, const std::string& programName) {
  std::vector<cli::Option> options = tarvex::CommonArgOptions(
      args.CommonArgs,
      "TLS configuration. See the _ref subdirectory in source for examples. May be one of JSON "
      "(.json), YAML (.yaml, .yml), TOML (.toml, .ini, .conf) or XML (.xml).");
  // DumpDir is bound as an optional text with no default, so "not given" stays distinct from an
  // empty path, and the dump can print nil for it.
  std::vector<cli::Option> own = {
      {0, "dump-dir",
       "If specified, use this parent directory path to dump VM updates. Files are written in the "
       "form of <dump-dir>/<hypervisor>/<UNIX epoch>.json",
       "TARVEX_DUMPDIR", std::nullopt, &args.DumpDir},
      {'u', "uri",
       "The address to listen on, as a URI: the scheme names the network (tcp, tcp4 or tcp6) and "
       "the authority is the address to listen on, e.g. tcp://[::1]:44333. The port defaults to "
       "44333.",
       "TARVEX_URI", std::string(kDefaultListenAddr), &args.ListenAddr},
      {'n', "netbox-uri", "Specify the DCIM/NetBox URI.", "TARVEX_NBURI",
       std::string(TARVEX_DEFAULT_NBURI), &args.NbUri},
      {'t', "token", "Specify the DCIM/NetBox token to use.", "QD_NBTOKEN", std::nullopt,
       &args.NbToken},
  };
  // Both lists go to the constructor together, which files them under the same help heading;
  // options added with AddGroup below get headings of their own.
  options.insert(options.end(), own.begin(), own.end());
  cli::Parser parser(programName, std::move(options));
  // The order of the AddGroup calls is the order of the groups in the help text.
  parser.AddGroup(
      kFleetOptions,
      {
          {0, "lookup",
           "How VMs are found in NetBox: search (one search per VM for names containing its "
           "name) or bulk (the VMs of a document by exact name, many to a request).",
           "TARVEX_LOOKUP", std::string(kLookupSearch), &args.Lookup},
          {0, "patch",
           "How updates are sent to NetBox: single (one PATCH per VM) or bulk (the updates of "
           "many VMs, of one document or of several, in one PATCH of the VM list).",
           "TARVEX_PATCH", std::string(kPatchSingle), &args.Patch},
          {0, "recheck",
           "Trust for this long (e.g. 1h) that a VM found correct in NetBox stays so while its "
           "hypervisor reports the same values, and skip its lookup and update; 0 turns this "
           "off. An edit made to NetBox by other means is corrected only after it.",
           "TARVEX_RECHECK", std::string(kDefaultRecheck), &args.Recheck},
          {0, "nb-conns", "Connections to NetBox at most, shared by all requests.",
           "TARVEX_NBCONNS", std::string(kDefaultNbConns), &args.NbConns},
          {0, "metrics",
           "Serve Prometheus metrics at /metrics and a health check at /healthz on this "
           "address, e.g. tcp://127.0.0.1:9464.",
           "TARVEX_METRICS", std::nullopt, &args.Metrics},
          {0, "dry-run",
           "Look VMs up and decide as usual, but send no update to NetBox: log each one that "
           "would have been sent.",
           "TARVEX_DRYRUN", std::nullopt, &args.DryRun},
          {0, "nb-check",
           "At start and on each reload, check that NetBox answers, accepts the token and has "
           "the custom fields, and log the finding.",
           "TARVEX_NBCHECK", std::nullopt, &args.NbCheck},
      });
  parser.AddGroup(
      kInventoryOptions,
      {
          {0, "orphans",
           "VMs that NetBox places on a hypervisor whose reports no longer list them: off, "
           "report (log and count them) or clear (also empty their hv_node and vm_id).",
           "TARVEX_ORPHANS", std::string(kOrphansOff), &args.Orphans},
          {0, "grace",
           "With --orphans: the consecutive reports of its hypervisor a VM must be missing from "
           "before it counts as an orphan.",
           "TARVEX_ORPHANGRACE", std::string(kDefaultOrphanGrace), &args.OrphanGrace},
          {0, "run-owner",
           "A VM that a libvirt hypervisor reports shut off never takes hv_node from another "
           "hypervisor; a running one always does.",
           "TARVEX_RUNNINGOWNER", std::nullopt, &args.RunningOwner},
          {0, "hv-metrics",
           "With --metrics, a gauge per hypervisor with the time of its last verified report "
           "and the number of its VMs.",
           "TARVEX_METRICSPERHV", std::nullopt, &args.MetricsPerHv},
      });
  parser.AddGroup(
      kMemoryOptions,
      {
          {0, "inflight",
           "The memory that documents being received and decoded may hold at once, e.g. 2GiB "
           "(units K, M, G, T or KiB, MiB, GiB, TiB; at least 871MiB). A connection whose "
           "document does not fit waits for room while its acknowledgement could still be sent.",
           "TARVEX_INFLIGHT", std::string(kDefaultInflight), &args.Inflight},
      });
  parser.AddGroup(
      kVmFieldOptions,
      {
          {0, "vm-fields",
           "NetBox's own fields of a VM to keep in line with what a libvirt hypervisor reports, "
           "a comma list of status (active when it runs, offline when shut off), vcpus and "
           "memory (from its domain XML).",
           "TARVEX_VMFIELDS", std::nullopt, &args.VmFields},
      });
  parser.AddGroup(
      kCreationOptions,
      {
          {0, "create",
           "Create in NetBox each VM of a verified report that NetBox lacks, in the cluster of "
           "the NetBox device named as its hypervisor (by name, else by FQDN), with the custom "
           "fields set.",
           "TARVEX_CREATE", std::nullopt, &args.Create},
          {0, "cluster",
           "With --create: the NetBox cluster (by name) for the VMs of a hypervisor that has no "
           "device in NetBox, or whose device has no cluster.",
           "TARVEX_CLUSTER", std::nullopt, &args.Cluster},
      });
  return parser;
}

// Lists texts with their rules and checks nothing itself. It reads args as they are at the time of
// the call, so parsing has to come first. Flags and Cluster have no entry, so this list puts no
// rule on them; a new text option needs an entry here if its value is restricted.
std::vector<tarvex::ValidationField> ValidationFields(const Args& args) {
  std::vector<tarvex::ValidationField> fields = {
      {"Args.CommonArgs.TlsConfig", "TlsConfig", args.CommonArgs.TlsConfig, "required,file"},
      {"Args.DumpDir", "DumpDir", args.DumpDir, "omitempty,dirpath", true},
      {"Args.ListenAddr", "ListenAddr", args.ListenAddr, "omitempty,uri"},
      {"Args.NbUri", "NbUri", args.NbUri, "omitempty,uri"},
      {"Args.NbToken", "NbToken", args.NbToken, "required"},
      {"Args.Lookup", "Lookup", args.Lookup, "omitempty,oneof=search bulk"},
      {"Args.Patch", "Patch", args.Patch, "omitempty,oneof=single bulk"},
      {"Args.Recheck", "Recheck", args.Recheck, "omitempty,duration"},
      {"Args.NbConns", "NbConns", args.NbConns, "omitempty,number,min=1,max=1024"},
      {"Args.Metrics", "Metrics", args.Metrics, "omitempty,listenaddr"},
      {"Args.Orphans", "Orphans", args.Orphans, "omitempty,oneof=off report clear"},
      {"Args.OrphanGrace", "OrphanGrace", args.OrphanGrace, "omitempty,number,min=1,max=1000"},
      {"Args.Inflight", "Inflight", args.Inflight,
       std::string("omitempty,size,minsize=") + kMinInflight},
  };
  // Each item of the list by the same rule, named by its place as the items of a list are; an
  // empty item (two commas, one at an end) fails it.
  auto items = VmFieldList(args);
  // For "status,vcpus" this adds VmFields[0] holding "status" and VmFields[1] holding "vcpus", so
  // a failure can name the item at fault. An empty option adds no entries.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = "VmFields[" + std::to_string(i) + "]";
    fields.push_back(
        {"Args." + name, name, std::move(items[i]), std::string("oneof=") + kVmFieldItems});
  }
  return fields;
}

// Splits at each comma and keeps empty items, without trimming blanks: "status,,memory" gives
// "status", "" and "memory", and "status," gives "status" and "". Keeping them is what lets
// validation see a stray comma.
std::vector<std::string> VmFieldList(const Args& args) {
  std::vector<std::string> items;
  // Without this return the loop would yield one empty item for an unset option, and validation
  // would then refuse it.
  if (args.VmFields.empty()) return items;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = args.VmFields.find(',', from);
    // For the last item comma is npos, and the huge count that results makes substr stop at the
    // end of the text. After a trailing comma, from equals the size, which substr accepts and
    // answers with an empty item.
    items.push_back(args.VmFields.substr(from, comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

// Changes dir in place. On success it ends in a slash, so a file name can be appended directly; a
// path that already ends in one, such as the root, gets no second. On failure the error is passed
// on and no slash is added.
errors::Status CanonicalDumpDir(std::string& dir) {
  if (auto st = paths::RealPath(dir); !st) return st;
  if (!dir.ends_with('/')) dir += '/';
  return {};
}

// Tests for the one exact word, so an empty or unknown text counts as the search lookup.
bool BulkLookup(const Args& args) {
  return args.Lookup == kLookupBulk;
}

bool BulkPatch(const Args& args) {
  return args.Patch == kPatchBulk;
}

// Zero means that rechecking is off. An empty text, "0" and a text that does not parse all give
// zero, while "1h" gives 3,600,000,000,000 ns.
std::chrono::nanoseconds RecheckDuration(const Args& args) {
  if (args.Recheck.empty()) return {};
  return cli::ParseDuration(args.Recheck).value_or(std::chrono::nanoseconds{});
}

// An empty text, trailing characters as in "8x", a number too large for the type and 0 all give
// the default. The upper limit of 1024 is kept only by the rule in ValidationFields: "5000" comes
// back from here as 5000.
std::size_t NbConnections(const Args& args) {
  std::size_t n = 0;
  auto [end, ec] =
      std::from_chars(args.NbConns.data(), args.NbConns.data() + args.NbConns.size(), n);
  if (ec != std::errc{} || end != args.NbConns.data() + args.NbConns.size() || n == 0) {
    return std::stoul(kDefaultNbConns);
  }
  return n;
}

// Judges by values, not by whether an option was typed: one passed with its default value does not
// count, and neither does a recheck of "0s". A new fleet option has to be added here as well, or
// setting it alone will not bring up its group in the dump.
bool FleetOptionsGiven(const Args& args) {
  return BulkLookup(args) || BulkPatch(args) || RecheckDuration(args).count() != 0 ||
         NbConnections(args) != std::stoul(kDefaultNbConns) || !args.Metrics.empty() ||
         args.DryRun || args.NbCheck;
}

// Clearing includes reporting, so this holds whenever ClearOrphans does.
bool ReportOrphans(const Args& args) {
  return args.Orphans == kOrphansReport || args.Orphans == kOrphansClear;
}

bool ClearOrphans(const Args& args) {
  return args.Orphans == kOrphansClear;
}

// Falls back to the default in the same cases as NbConnections, including a number that does not
// fit in unsigned. The maximum of 1000 is left to validation.
unsigned OrphanGrace(const Args& args) {
  unsigned n = 0;
  const auto& t = args.OrphanGrace;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || end != t.data() + t.size() || n == 0) {
    return static_cast<unsigned>(std::stoul(kDefaultOrphanGrace));
  }
  return n;
}

// A changed grace counts even while orphans are off, so the dump still shows it.
bool InventoryOptionsGiven(const Args& args) {
  return ReportOrphans(args) || OrphanGrace(args) != std::stoul(kDefaultOrphanGrace) ||
         args.RunningOwner || args.MetricsPerHv;
}

// A text that does not parse gives the default, and value() relies on that default being a valid
// size itself. The minimum is not applied here: "1K" gives 1024, and only the rule in
// ValidationFields refuses it.
std::uint64_t InflightBytes(const Args& args) {
  if (auto n = cli::ParseSize(args.Inflight)) return *n;
  return cli::ParseSize(kDefaultInflight).value();
}

// Either option is enough, so a cluster named without --create still appears in the dump.
bool CreationOptionsGiven(const Args& args) {
  return args.Create || !args.Cluster.empty();
}

// Gives every spelling of the base the same ending: "host", "host/", "host/api" and "host/api//"
// all become "host/api/". Applying it to its own result changes nothing.
std::string CanonicalNbUri(std::string uri) {
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  // The trailing slashes must be gone by now, or "host/api/" would fail this test and get a second
  // "/api".
  if (!uri.ends_with("/api")) uri += "/api";
  return uri + "/";
}

}  // namespace service

// Appends to out, member by member. A new member of Args stays out of the dump until it is written
// here, and a secret one must be masked as the token is.
void strfmt::Formatter<service::Args>::Debug(std::string& out, const service::Args& a) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  out += "main.Args{\n";
  out += "  CommonArgs: tarvex.CommonArgs{\n";
  out += std::string("    Version: ") + flag(a.CommonArgs.Version) + ",\n";
  out += std::string("    DetailVersion: ") + flag(a.CommonArgs.DetailVersion) + ",\n";
  out += std::string("    DoDebug: ") + flag(a.CommonArgs.DoDebug) + ",\n";
  out += "    TlsConfig: " + Quote(a.CommonArgs.TlsConfig) + ",\n";
  out += "  },\n";
  // An unset directory prints as nil, one set to an empty text as a quoted empty string.
  out += "  DumpDir: " + (a.DumpDir ? Quote(*a.DumpDir) : std::string("nil")) + ",\n";
  out += "  ListenAddr: " + Quote(a.ListenAddr) + ",\n";
  out += "  NbUri: " + Quote(a.NbUri) + ",\n";
  // The token is shown only as set or not; neither its value nor its length is revealed.
  out += std::string("  NbToken: ") + (a.NbToken.empty() ? "\"\"" : "\"********\"") + ",\n";
  // The fleet options are shown only when one of them is not at its default, so the dump of a
  // service that uses none of them stays as it was.
  if (service::FleetOptionsGiven(a)) {
    // One changed fleet option brings out the whole group: these six lines are printed even where
    // a member is at its default, and only Patch has a condition of its own.
    out += "  Lookup: " + Quote(a.Lookup) + ",\n";
    // Shown only when given, so the dump with the other fleet options stays as it was.
    if (service::BulkPatch(a)) out += "  Patch: " + Quote(a.Patch) + ",\n";
    out += "  Recheck: " + Quote(a.Recheck) + ",\n";
    out += "  NbConns: " + Quote(a.NbConns) + ",\n";
    out += "  Metrics: " + Quote(a.Metrics) + ",\n";
    out += std::string("  DryRun: ") + flag(a.DryRun) + ",\n";
    out += std::string("  NbCheck: ") + flag(a.NbCheck) + ",\n";
  }
  if (service::InventoryOptionsGiven(a)) {
    out += "  Orphans: " + Quote(a.Orphans) + ",\n";
    out += "  OrphanGrace: " + Quote(a.OrphanGrace) + ",\n";
    out += std::string("  RunningOwner: ") + flag(a.RunningOwner) + ",\n";
    out += std::string("  MetricsPerHv: ") + flag(a.MetricsPerHv) + ",\n";
  }
  // Shown only when it is not the default, so the dump of a service without it stays as it was.
  if (service::InflightBytes(a) != cli::ParseSize(service::kDefaultInflight).value()) {
    out += "  Inflight: " + Quote(a.Inflight) + ",\n";
  }
  // Printed as typed, not as the split list.
  if (!a.VmFields.empty()) out += "  VmFields: " + Quote(a.VmFields) + ",\n";
  if (service::CreationOptionsGiven(a)) {
    out += std::string("  Create: ") + flag(a.Create) + ",\n";
    out += "  Cluster: " + Quote(a.Cluster) + ",\n";
  }
  out += "}";
}
