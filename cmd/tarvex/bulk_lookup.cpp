#include "cmd/tarvex/bulk_lookup.hpp"

#include "netbox/url.hpp"
#include "strfmt/strfmt.hpp"

namespace service {

boost::asio::awaitable<BatchOutcome> LookUpBatch(netbox::Client& client,
                                                 std::vector<std::string> names) {
  BatchOutcome out;
  // A blank name would ask NetBox for every VM it holds, and no VM can have it.
  std::erase_if(names, [](const std::string& n) { return netbox::BlankFilterValue(n); });
  if (names.empty()) co_return out;
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  std::string target = fleet::LookupTarget(names);
  std::size_t pages = 0;
  while (!target.empty() && out.found.size() < wanted.size()) {
    if (pages++ == fleet::kMaxBatchPages) {
      out.err = errors::Error(
          strfmt::Sprintf("looking up VMs by name: NetBox's reply did not end within %d pages",
                          fleet::kMaxBatchPages));
      break;
    }
    auto reply = co_await client.Get(target);
    if (!reply) {
      out.err = reply.error();
      break;
    }
    if (!reply->Ok()) {
      out.refused = std::move(*reply);
      break;
    }
    // A reply that is not JSON holds no entries, as with the search of a single VM.
    if (!netbox::IsJsonContentType(reply->contentType)) break;
    auto page = netbox::DecodeVmResults(reply->body);
    if (!page) {
      out.err = errors::Error(strfmt::Sprintf("Get %q: %v", target, page.error()));
      break;
    }
    if (page->Results.empty()) break;
    fleet::MatchPage(page->Results, wanted, out.found);
    target = page->Next.value_or("");
  }
  co_return out;
}

}  // namespace service
