// Ghost VMs (--orphans): after a report, the VMs NetBox places on its hypervisor that the report
// no longer lists. fleet::OrphanTracker decides; this asks NetBox, logs and clears.
#include <unordered_set>

#include "fleet/lookup_batches.hpp"
#include "netbox/url.hpp"
#include "sync/bulk_lookup.hpp"
#include "sync/syncer.hpp"

namespace nbsync {

namespace asio = boost::asio;

std::shared_ptr<fleet::OrphanTracker> Syncer::orphanTracker() {
  std::lock_guard lock(orphansMu_);
  if (!orphans_) orphans_ = std::make_shared<fleet::OrphanTracker>(options_.orphanGrace);
  return orphans_;
}

asio::awaitable<void> Syncer::checkOrphans(std::shared_ptr<const tarvex::VmList> list,
                                           std::uint64_t seq) {
  const auto& hv = list->HV;
  // A blank name would ask for every VM; no VM can be placed on it anyway.
  if (!options_.reportOrphans || netbox::BlankFilterValue(hv.Name)) co_return;
  const auto tracker = orphanTracker();
  std::unordered_set<std::string> reported;
  for (const auto& [key, vm] : list->VMs) {
    if (vm) reported.insert(vm->Name);
  }
  // With the change cache on, NetBox is asked at most once per recheck duration; the reports
  // between count all the same.
  if (!tracker->Due(hv.Name, options_.recheck)) {
    tracker->Unchecked(hv.Name, reported);
    co_return;
  }

  // NetBox's filter finds the name in any letter case and within longer names; the exact
  // match is made here, on hv_node itself.
  std::string target =
      fleet::VmListTarget("cf_hv_node=" + netbox::QueryEscape(hv.Name) + "&limit=1000");
  std::vector<netbox::NbVM> placed;
  for (std::size_t pages = 0; !target.empty(); ++pages) {
    if (pages == fleet::kMaxOrphanPages) {
      log_->Warning(
          "cmd.tarvex.Server.updateVMs: Skipping the orphan check of hypervisor '%v' (FQDN: "
          "'%v'): NetBox's filter cf_hv_node=%v matches more than %v VMs. Setting the custom "
          "field's filter logic to exact in NetBox keeps it to this hypervisor's own.",
          hv.Name, hv.FQDN, hv.Name, fleet::kMaxOrphanPages * 1000);
      co_return;
    }
    auto got = co_await GetVmPage(*client(), target);
    if (got.refused) {
      log_->Err(
          "cmd.tarvex.Server.updateVMs: Received HTTP error (%v) looking for orphans of "
          "hypervisor '%v' (FQDN: '%v'):\n%v",
          got.refused->StatusText(), hv.Name, hv.FQDN, got.refused->body);
      co_return;
    }
    if (!got.json) {
      got.err = errors::Error(strfmt::Sprintf("Get %q: the reply is not JSON", target));
    }
    if (got.err) {
      log_->Err(
          "cmd.tarvex.Server.updateVMs: Received error looking for orphans of hypervisor '%v' "
          "(FQDN: '%v'): %v",
          hv.Name, hv.FQDN, *got.err);
      co_return;
    }
    auto mine = fleet::PlacedOn(got.page.Results, hv.Name);
    placed.insert(placed.end(), std::make_move_iterator(mine.begin()),
                  std::make_move_iterator(mine.end()));
    target = got.page.Next.value_or("");
  }

  auto verdict = tracker->Observe(hv.Name, placed, reported);
  const char* done = options_.clearOrphans ? "cleared" : "reported";
  if (verdict.spared) {
    counts_->Orphans(OrphanAction::Spared, verdict.wouldBe);
    log_->Warning(
        "cmd.tarvex.Server.updateVMs: Hypervisor '%v' (FQDN: '%v') no longer reports %v of the "
        "%v VMs NetBox places on it: more than half at once is more likely a fault of its agent, "
        "so none of them is %v as an orphan.",
        hv.Name, hv.FQDN, verdict.wouldBe, verdict.placed, done);
    co_return;
  }
  for (auto& [orphan, reports] : verdict.orphans) {
    counts_->Orphans(OrphanAction::Reported);
    log_->Warning(
        "cmd.tarvex.Server.updateVMs: VM '%v' (%v) is placed on hypervisor '%v' (FQDN: '%v') in "
        "NetBox, but missing from its last %v reports.",
        orphan.Name.value_or(orphan.Display.value_or("")), orphan.Url, hv.Name, hv.FQDN, reports);
    if (options_.clearOrphans) co_await clearOrphan(hv, std::move(orphan), seq);
  }
}

asio::awaitable<void> Syncer::clearOrphan(const tarvex::Hypervisor& hv, netbox::NbVM orphan,
                                          std::uint64_t seq) {
  const std::string name = orphan.Name.value_or(orphan.Display.value_or(""));
  const auto skip = [&](const char* why) {
    log_->Debug(
        "cmd.tarvex.Server.updateVMs: Not clearing orphan VM '%v' (%v) of hypervisor '%v' "
        "(FQDN: '%v'): %v.",
        name, orphan.Url, hv.Name, hv.FQDN, why);
  };
  // In order with every other update of this VM: a newer report that lists it (it moved to
  // another hypervisor) wins, and one in progress is waited for. A report reaches it under its
  // name or its display name, so the clear takes its turn under each, one after the other in a
  // fixed order: two clears never each hold a name the other waits for.
  const auto keys = fleet::ReportNames(orphan);
  std::vector<fleet::UpdateOrder::Turn> turns;
  for (const auto& key : keys) {
    auto claim = order_->ClaimName(key, seq);
    const bool forgotten = fleet::UpdateOrder::Forgotten(claim);
    auto turn = co_await fleet::UpdateOrder::TurnOf(std::move(claim));
    if (!turn) {
      skip(forgotten ? "a newer report may have named it, too long ago to recall"
                     : "a newer report names it");
      co_return;
    }
    turns.push_back(std::move(*turn));
  }
  // NetBox may have moved it meanwhile (another instance, an operator): only what still names
  // this hypervisor is cleared.
  auto now = co_await client()->Get(orphan.Url);
  std::optional<netbox::NbVM> current;
  if (now && now->Ok() && netbox::IsJsonContentType(now->contentType)) {
    if (auto vm = netbox::DecodeVm(now->body)) current = std::move(*vm);
  }
  if (!current) {
    skip("NetBox did not show it again");
    co_return;
  }
  if (!fleet::NamesHypervisor(*current, hv.Name)) {
    skip("NetBox no longer places it on this hypervisor");
    co_return;
  }
  // With status kept, an active orphan goes offline in the same PATCH: it runs nowhere tarvex
  // hears of.
  const auto offline = OrphanStatus(options_.vmFields, hv, *current);
  const char* andOffline = offline ? ", and set its status offline" : "";
  if (options_.dryRun) {
    log_->Info(
        "cmd.tarvex.Server.updateVMs: Dry run: would clear hv_node and vm_id of orphan VM '%v' "
        "(%v) of hypervisor '%v' (FQDN: '%v')%s.",
        name, orphan.Url, hv.Name, hv.FQDN, andOffline);
    co_return;
  }
  netbox::NbPatch patch;
  patch.CustomFields = {{"hv_node", std::nullopt}, {"vm_id", std::nullopt}};
  if (offline) patch.Fields.emplace_back(offline->key, offline->value);
  auto reply = co_await client()->Patch(orphan.Url, patch.Json());
  if (const auto cache = changeCache()) {
    for (const auto& key : keys) cache->Forget(key);
  }
  if (!reply) {
    counts_->Orphans(OrphanAction::Failed);
    log_->Err(
        "cmd.tarvex.Server.updateVMs: Received error clearing orphan VM '%v' (%v) of hypervisor "
        "'%v' (FQDN: '%v'): %v",
        name, orphan.Url, hv.Name, hv.FQDN, reply.error());
    co_return;
  }
  if (!reply->Ok()) {
    counts_->Orphans(OrphanAction::Failed);
    log_->Err(
        "cmd.tarvex.Server.updateVMs: Received HTTP error (%v) clearing orphan VM '%v' (%v) of "
        "hypervisor '%v' (FQDN: '%v'):\n%v",
        reply->StatusText(), name, orphan.Url, hv.Name, hv.FQDN, reply->body);
    co_return;
  }
  counts_->Orphans(OrphanAction::Cleared);
  if (offline) counts_->VmFieldUpdated(offline->field);
  log_->Info(
      "cmd.tarvex.Server.updateVMs: Cleared hv_node and vm_id of orphan VM '%v' (%v) of "
      "hypervisor '%v' (FQDN: '%v')%s.",
      name, orphan.Url, hv.Name, hv.FQDN, andOffline);
}

}  // namespace nbsync
