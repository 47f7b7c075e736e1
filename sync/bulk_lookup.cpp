/*
 * Finds a batch of VM names by reading NetBox's list page by page. LookUpBatch builds the first
 * target from the names, has GetVmPage fetch and decode each page, collects the matches and
 * follows the next link. Matches made before a failure stay in the outcome beside its reason.
 */
#include "sync/bulk_lookup.hpp"

#include "netbox/url.hpp"
#include "strfmt/strfmt.hpp"

namespace nbsync {

boost::asio::awaitable<VmPage> GetVmPage(netbox::Client& client, const std::string& target) {
  VmPage out;
  auto reply = co_await client.Get(target);
  if (!reply) {
    out.err = reply.error();
    co_return out;
  }
  if (!reply->Ok()) {
    out.refused = std::move(*reply);
    co_return out;
  }
  out.json = netbox::IsJsonContentType(reply->contentType);
  if (!out.json) co_return out;
  auto decoded = netbox::DecodeVmResults(reply->body);
  if (!decoded) {
    out.err = errors::Error(strfmt::Sprintf("Get %q: %v", target, decoded.error()));
  } else {
    out.page = std::move(*decoded);
  }
  co_return out;
}

boost::asio::awaitable<BatchOutcome> LookUpBatch(netbox::Client& client,
                                                 std::vector<std::string> names) {
  BatchOutcome out;
  // A blank name would ask NetBox for every VM it holds, and no VM can have it.
  std::erase_if(names, [](const std::string& n) { return netbox::BlankFilterValue(n); });
  if (names.empty()) co_return out;
  // As a set, repeated names count once: a, a and b make two, so the loop can stop once two are
  // found.
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  std::string target = fleet::LookupTarget(names);
  std::size_t pages = 0;
  while (!target.empty() && out.found.size() < wanted.size()) {
    // Checked before the request, so no more than kMaxBatchPages pages are fetched even if the
    // next links run in a circle.
    if (pages++ == fleet::kMaxBatchPages) {
      out.err = errors::Error(
          strfmt::Sprintf("looking up VMs by name: NetBox's reply did not end within %d pages",
                          fleet::kMaxBatchPages));
      break;
    }
    auto got = co_await GetVmPage(client, target);
    if (got.err || got.refused) {
      out.err = std::move(got.err);
      out.refused = std::move(got.refused);
      break;
    }
    // A reply that is not JSON holds no entries, as with the search of a single VM.
    if (got.page.Results.empty()) {
      out.unread = !got.json;
      break;
    }
    fleet::MatchPage(got.page.Results, wanted, out.found);
    // A page without a next link leaves the target empty, which ends the loop.
    target = got.page.Next.value_or("");
  }
  co_return out;
}

}  // namespace nbsync
