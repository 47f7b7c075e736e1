// Ghost VMs: entries that NetBox places on a hypervisor (their hv_node names it) while that
// hypervisor's reports no longer list them: deleted, renamed or moved by hand. After each report
// the service asks NetBox for the VMs placed on the hypervisor; this decides which of them are
// orphans. An entry is a candidate when neither its name nor its display name is a VM name of
// the report, and an orphan once it was missing from `grace` consecutive reports of that
// hypervisor. Checks may be spaced out (--recheck); a report between them still counts: one that
// lists a candidate ends its candidacy, one that does not adds to its count. A report that would
// make orphans of more than half of the hypervisor's VMs in NetBox (and more than kSpareAbove) is
// far more likely a fault of the agent (a wrong libvirt URI, an empty inventory file) than real: it
// makes none.
//
// Bounded: at most kMaxHypervisors hypervisors and kMaxCandidates candidates in all; past
// either, the hypervisor checked longest ago is forgotten and its candidates simply start
// counting again. A candidate costs about 120 bytes (its id, count and the names a report may
// list it by, in a hash map node; more for names longer than 15 bytes), a hypervisor about 200
// bytes besides: some 80 MiB when every bound is reached.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netbox/records.hpp"

namespace fleet {

// The pages of NetBox's reply to the check one report may read (of 1,000 VMs each).
inline constexpr std::size_t kMaxOrphanPages = 10;
inline constexpr std::size_t kSpareAbove = 5;

class OrphanTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxHypervisors = 100'000;
  static constexpr std::size_t kMaxCandidates = 500'000;

  explicit OrphanTracker(unsigned grace, std::size_t maxHypervisors = kMaxHypervisors,
                         std::size_t maxCandidates = kMaxCandidates);

  // Whether a check of the hypervisor is due: always, or with `every` not zero only once that
  // long has passed since its last one.
  bool Due(const std::string& hv, Clock::duration every, Clock::time_point now = Clock::now());

  struct Orphan {
    netbox::NbVM vm;
    unsigned reports = 0;  // the consecutive reports it is missing from, as far as counted
  };
  struct Verdict {
    std::vector<Orphan> orphans;  // in NetBox's order
    std::size_t placed = 0;       // the VMs NetBox places on the hypervisor
    bool spared = false;      // too many orphans at once to be real: none is one (`orphans` empty)
    std::size_t wouldBe = 0;  // how many there would have been
  };

  // One check: `placed` are the entries whose hv_node is exactly the hypervisor's name, `reported`
  // the VM names of its report.
  Verdict Observe(const std::string& hv, const std::vector<netbox::NbVM>& placed,
                  const std::unordered_set<std::string>& reported,
                  Clock::time_point now = Clock::now());
  // A report of the hypervisor for which no check was due: it ends the candidacy of the
  // candidates it lists and counts against the others.
  void Unchecked(const std::string& hv, const std::unordered_set<std::string>& reported);

  std::size_t Hypervisors() const;
  std::size_t Candidates() const;

 private:
  struct Candidate {
    unsigned reports = 0;            // consecutive reports it is missing from
    std::vector<std::string> names;  // ReportNames
  };
  struct Hv {
    std::unordered_map<std::uint64_t, Candidate> candidates;  // by NetBox id
    Clock::time_point checked{};
    std::list<std::string>::iterator age;
  };

  // Drops the hypervisor checked longest ago; holds mu_.
  void dropOldest();

  unsigned grace_;
  std::size_t maxHypervisors_;
  std::size_t maxCandidates_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Hv> hvs_;
  std::list<std::string> byCheck_;  // most recently checked first
  std::size_t candidates_ = 0;
};

// The entries of a reply that NetBox's cf_hv_node filter let through whose hv_node is a text
// equal to the hypervisor's name byte for byte: the filter matches substrings in any letter
// case (hv1 also finds HV1, hv10 and xhv1), and filters nothing at all on a NetBox that does not
// know the lookup.
std::vector<netbox::NbVM> PlacedOn(std::vector<std::optional<netbox::NbVM>>& entries,
                                   const std::string& hv);
// The names a report may list the entry by, each once, in a fixed order: its name and its
// display name. Its updates are ordered and cached under the one its report used.
std::vector<std::string> ReportNames(const netbox::NbVM& entry);
// Whether the entry's hv_node is that text.
bool NamesHypervisor(const netbox::NbVM& entry, const std::string& hv);

}  // namespace fleet
