// The pages of NetBox's VM list as the lookups read them, and the bulk lookup's requests: one
// batch of names (fleet/lookup_batches.hpp) asked of NetBox, page by page within the bound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors/error.hpp"
#include "fleet/lookup_batches.hpp"
#include "netbox/client.hpp"
#include "netbox/records.hpp"

namespace nbsync {

// One page of the VM list, or why there is none: a request that failed outright (`err`) or
// NetBox's refusal (`refused`). A reply that is not JSON holds no entries (`json` false).
struct VmPage {
  netbox::VmResults page;
  bool json = true;
  std::optional<errors::Error> err;
  std::optional<netbox::Response> refused;
};
boost::asio::awaitable<VmPage> GetVmPage(netbox::Client& client, const std::string& target);

struct BatchOutcome {
  std::unordered_map<std::string, fleet::BulkMatch> found;
  // When the lookup stopped before its last page: why, for the names not found by then. A
  // request that failed outright, or NetBox's refusal (its reply).
  std::optional<errors::Error> err;
  std::optional<netbox::Response> refused;
  // A page was no JSON: the names not found by then were not looked up in full.
  bool unread = false;
};

// Looks the names up, following next links until every name is found, the pages end or
// kMaxBatchPages were read. Blank names (BlankFilterValue) are not asked for: they match nothing.
boost::asio::awaitable<BatchOutcome> LookUpBatch(netbox::Client& client,
                                                 std::vector<std::string> names);

}  // namespace nbsync
