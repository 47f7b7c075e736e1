#include "fleet/lookup_batches.hpp"

#include "netbox/url.hpp"

namespace fleet {

namespace {

// NetBox serves at most this many entries a page. A lookup always asks for that many: its reply
// holds only the matches, and names NetBox holds twice (they are unique only per cluster) must
// not spill a batch over many small pages.
constexpr std::size_t kMaxPage = 1000;

std::string LimitParam() {
  return "limit=" + std::to_string(kMaxPage);
}

}  // namespace

std::string VmListTarget(std::string_view query) {
  std::string target(kVmListTarget);
  target += '?';
  target += kNoConfigContext;
  target += '&';
  target += query;
  return target;
}

std::vector<std::vector<std::string>> LookupBatches(const std::vector<std::string>& names,
                                                    std::size_t fixed, std::size_t maxLine) {
  std::vector<std::vector<std::string>> batches;
  // The query without the names; the limit is written with as many digits as the largest one
  // takes.
  const std::size_t base = fixed + VmListTarget(LimitParam()).size() - kVmListTarget.size();
  std::size_t length = base;
  for (const auto& name : names) {
    const std::size_t add = std::string_view("&name=").size() + netbox::QueryEscape(name).size();
    if (batches.empty() || length + add > maxLine || batches.back().size() == kMaxPage) {
      batches.emplace_back();
      length = base;
    }
    batches.back().push_back(name);
    length += add;
  }
  return batches;
}

std::string LookupTarget(const std::vector<std::string>& names) {
  std::string target = VmListTarget(LimitParam());
  for (const auto& name : names) target += "&name=" + netbox::QueryEscape(name);
  return target;
}

void MatchPage(std::vector<std::optional<netbox::NbVM>>& results,
               const std::unordered_set<std::string>& wanted,
               std::unordered_map<std::string, BulkMatch>& found) {
  for (auto& entry : results) {
    if (!entry) continue;  // a null entry names nothing
    // One entry can be one VM's by name and another's by display name.
    if (entry->Name && wanted.contains(*entry->Name) && !found.contains(*entry->Name)) {
      found.emplace(*entry->Name, BulkMatch{*entry, false});
    }
    if (entry->Display && wanted.contains(*entry->Display) && !found.contains(*entry->Display)) {
      found.emplace(*entry->Display, BulkMatch{*entry, true});
    }
  }
}

}  // namespace fleet
