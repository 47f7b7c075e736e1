// Looking up the VMs of a document many at a time, with NetBox's exact-name filter
// (?name=a&name=b&..., the names ORed), instead of one substring search per VM: how the names
// are split into requests, and which entry of a reply is which VM's. NetBox may or may not fold
// letter case in that filter, so the match is made here: the first entry in NetBox's order
// whose name, or else display name, is exactly the VM's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netbox/records.hpp"

namespace fleet {

// The longest request line a lookup starts with ("GET ", the target and " HTTP/1.1"). gunicorn,
// NetBox's usual server, refuses lines over 4,094 bytes; the room left covers the "offset" that
// NetBox's next links add.
inline constexpr std::size_t kMaxLookupLine = 3968;

inline constexpr std::string_view kVmListTarget = "virtualization/virtual-machines/";

// Leaves each VM's rendered config context out of a list page. tarvex never reads it, and it is
// most of what a page costs NetBox (above all on a PostgreSQL with JIT on, its default). NetBox
// reads only the last "exclude" value, so it is asked once, exactly so.
inline constexpr std::string_view kNoConfigContext = "exclude=config_context";

// A GET of the VM list with this query (without its '?'), relative to the API root, that leaves
// the config context out. Every list GET but the search by name__ic goes so.
std::string VmListTarget(std::string_view query);

// The pages one batch may read. Its names match a few entries each, so a reply that goes on
// (a NetBox that ignores the filter, thousands of VMs of one name) is cut off there, and the
// names not found by then fail as a failed lookup does.
inline constexpr std::size_t kMaxBatchPages = 5;

// The names split into batches whose lookup request lines stay within maxLine, in the order
// given. `fixed` is the length of the line without the query: "GET ", the path of the VM list
// and " HTTP/1.1". A name too long to share a line gets a batch of its own.
std::vector<std::vector<std::string>> LookupBatches(const std::vector<std::string>& names,
                                                    std::size_t fixed,
                                                    std::size_t maxLine = kMaxLookupLine);

// The target, relative to the API root, that looks up the batch on one page where it can.
std::string LookupTarget(const std::vector<std::string>& names);

// What a batch found: for each name, the entry and whether its display name matched.
struct BulkMatch {
  netbox::NbVM vm;
  bool byDisplay = false;
};

// Adds the page's matches for the names of `wanted` that have none yet, in the page's order.
void MatchPage(std::vector<std::optional<netbox::NbVM>>& results,
               const std::unordered_set<std::string>& wanted,
               std::unordered_map<std::string, BulkMatch>& found);

}  // namespace fleet
