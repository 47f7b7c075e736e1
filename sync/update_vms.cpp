#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "multierr/multierr.hpp"
#include "netbox/url.hpp"
#include "sync/bulk_lookup.hpp"
#include "sync/reconcile.hpp"
#include "sync/syncer.hpp"

namespace nbsync {

namespace asio = boost::asio;
using boost::system::error_code;

std::string Syncer::cacheKey(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                             const WantedVmFields& wanted) const {
  return WantedValues(hv, vm) + WantedText(options_.vmFields, wanted);
}

bool Syncer::skipByCache(const tarvex::Hypervisor& hv, const tarvex::VM& vm) {
  const auto cache = changeCache();
  if (!cache) return false;
  const auto age = cache->Fresh(vm.Name, cacheKey(hv, vm, WantVmFields(options_.vmFields, hv, vm)));
  if (!age) return false;
  counts_->Vm(VmOutcome::SkippedByCache);
  log_->Debug(
      "cmd.tarvex.Server.updateVM: Skipping VM '%v' for hypervisor '%v' (FQDN: '%v'): NetBox held "
      "these values %v s ago.",
      vm.Name, hv.Name, hv.FQDN, std::chrono::duration_cast<std::chrono::seconds>(*age).count());
  return true;
}

asio::awaitable<VmLookup> Syncer::lookUpVm(const tarvex::VM& vm) {
  if (!options_.bulkLookup) co_return co_await searchVm(vm);
  std::vector<std::string> names(1, vm.Name);
  auto outcome = co_await LookUpBatch(*client(), std::move(names));
  auto it = outcome.found.find(vm.Name);
  if (it != outcome.found.end()) {
    co_return VmLookup::Found(std::move(it->second.vm), it->second.byDisplay);
  }
  auto lookup = VmLookup::Failed(outcome.err, std::move(outcome.refused));
  lookup.unread = outcome.unread;
  co_return lookup;
}

PatchQueue::Member Syncer::patchMember(const asio::any_io_executor& ex) {
  if (!options_.bulkPatch || options_.dryRun) return {};
  return patches_->Join(ex);
}

asio::awaitable<void> Syncer::vmTask(std::shared_ptr<const tarvex::VmList> list,
                                     std::shared_ptr<VmQueue> queue, std::string key,
                                     fleet::UpdateOrder::Claim claim, PatchQueue::Member member,
                                     std::optional<VmLookup> lookup,
                                     std::shared_ptr<ReportCreation> report) {
  auto self = shared_from_this();
  // A queued claim and the result queue belong to this server's context. Parameters outlive a
  // coroutine's locals, so they move into locals, which go before `self` does even when `self`
  // is the server's last owner.
  fleet::UpdateOrder::Claim ownClaim = std::move(claim);
  PatchQueue::Member place = std::move(member);
  const std::shared_ptr<VmQueue> results = std::move(queue);
  std::optional<errors::Error> err;
  bool mayCreate = false;
  try {
    const auto& vm = list->VMs.at(key);
    const auto& hv = list->HV;
    if (!vm) {
      err = errors::Error("the document lists this VM as null");
      counts_->Vm(VmOutcome::Failed);
    } else {
      // The update it waits for may itself wait in the PATCH queue: no list waits for this.
      if (std::holds_alternative<fleet::UpdateOrder::Ticket>(ownClaim)) place.Leave();
      mayCreate = report && std::holds_alternative<fleet::UpdateOrder::Turn>(ownClaim);
      const bool forgotten = fleet::UpdateOrder::Forgotten(ownClaim);
      std::optional<fleet::UpdateOrder::Turn> turn =
          co_await fleet::UpdateOrder::TurnOf(std::move(ownClaim));
      if (!turn) {
        counts_->Vm(VmOutcome::Superseded);
        log_->Debug(
            "cmd.tarvex.Server.updateVM: Dropping the update of VM '%v' for hypervisor '%v' "
            "(FQDN: '%v'): %v.",
            vm->Name, hv.Name, hv.FQDN,
            forgotten ? "a newer report may have updated it, too long ago to recall"
                      : "a newer report supersedes it");
      } else if (lookup) {
        log_->Debug("cmd.tarvex.Server.updateVM: Updating VM '%v' for hypervisor '%v' (FQDN: '%v')",
                    vm->Name, hv.Name, hv.FQDN);
        err = (co_await finishVm(hv, *vm, std::move(*lookup), std::move(place), report)).err;
      } else if (!skipByCache(hv, *vm)) {
        if (options_.bulkLookup) {
          log_->Debug(
              "cmd.tarvex.Server.updateVM: Updating VM '%v' for hypervisor '%v' (FQDN: '%v')",
              vm->Name, hv.Name, hv.FQDN);
          err = (co_await finishVm(hv, *vm, co_await lookUpVm(*vm), std::move(place), report)).err;
        } else {
          err = (co_await updateVm(hv, *vm, std::move(place), report)).err;
        }
      }
    }
  } catch (const std::exception& e) {
    err = errors::Error(e.what());
  }
  place.Leave();
  if (mayCreate) report->LeavePost(list->VMs.at(key)->Name);
  if (err) {
    log_->Err("cmd.tarvex.Server.updateVMs: Received error updating VM '%v' on hypervisor %v: %v",
              key, list->HV.Name, *err);
  }
  results->try_send(error_code{}, std::move(err));
}

asio::awaitable<void> Syncer::batchTask(std::shared_ptr<const tarvex::VmList> list,
                                        std::shared_ptr<VmQueue> queue, std::vector<BatchedVm> vms,
                                        std::vector<std::string> names,
                                        std::shared_ptr<ReportCreation> report) {
  auto self = shared_from_this();
  // As in vmTask: the turns and the queue go before `self` does.
  auto turns = std::move(vms);
  const std::shared_ptr<VmQueue> results = std::move(queue);
  BatchOutcome outcome = co_await LookUpBatch(*client(), std::move(names));
  auto ex = co_await asio::this_coro::executor;
  for (auto& [key, turn, member] : turns) {
    const std::string& name = list->VMs.at(key)->Name;
    VmLookup lookup;
    if (auto it = outcome.found.find(name); it != outcome.found.end()) {
      lookup.found = it->second.vm;
      lookup.byDisplay = it->second.byDisplay;
    } else {
      // A failed request fails only the VMs it had not found yet.
      lookup.err = outcome.err;
      lookup.refused = outcome.refused;
      lookup.unread = outcome.unread;
    }
    asio::co_spawn(
        ex,
        vmTask(list, results, key, std::move(turn), std::move(member), std::move(lookup), report),
        asio::detached);
  }
}

asio::awaitable<std::optional<errors::Error>> Syncer::updateVms(
    std::shared_ptr<const tarvex::VmList> list, std::uint64_t seq) {
  const auto& hv = list->HV;
  const std::size_t n = list->VMs.size();
  multierr::MultiError errs = multierr::NewMultiError();

  if (n == 0) {
    // A report without VMs is a report too: what NetBox places on the hypervisor is orphaned.
    order_->Settled(seq);
    co_await checkOrphans(list, seq);
    co_return std::nullopt;
  }

  // One task per VM, all at once. Each reports exactly once; the queue has room for every
  // report, so no task ever waits to deliver its error. Every name is claimed before any task
  // starts, so the document's place in the order of updates is taken at once.
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<VmQueue>(ex, n);
  auto self = shared_from_this();
  const auto report = options_.create ? std::make_shared<ReportCreation>(ex) : nullptr;
  std::vector<std::pair<std::string, fleet::UpdateOrder::Claim>> claims;
  claims.reserve(n);
  for (const auto& [key, vm] : list->VMs) {
    claims.emplace_back(key, vm ? order_->ClaimName(vm->Name, seq)
                                : fleet::UpdateOrder::Claim(fleet::UpdateOrder::Superseded{}));
  }
  order_->Settled(seq);
  if (report && options_.bulkPatch && !options_.dryRun) {
    // As with the PATCH queue below: every VM that may be created holds its place in the POST
    // lists before any task starts. Only the holder of a name's turn may create under it.
    for (const auto& [key, claim] : claims) {
      const auto& vm = list->VMs.at(key);
      if (vm && std::holds_alternative<fleet::UpdateOrder::Turn>(claim) &&
          fleet::FitOfName(vm->Name) == fleet::NameFit::Fits) {
        report->HoldPost(vm->Name, creates_->Join(ex));
      }
    }
  }

  if (!options_.bulkLookup) {
    // Every task joins the PATCH queue before any starts: one that ends at once, on another
    // thread of the context, must not send its list alone while the others are yet to join.
    std::vector<PatchQueue::Member> members;
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) members.push_back(patchMember(ex));
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(ex,
                     vmTask(list, queue, claims[i].first, std::move(claims[i].second),
                            std::move(members[i]), std::nullopt, report),
                     asio::detached);
    }
  } else {
    // The VMs whose names are free now, and that the change cache does not let skip, are looked
    // up together, in batches that fit a request line; the others go on alone.
    std::vector<BatchedVm> batched;
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (auto& [key, claim] : claims) {
      const auto& vm = list->VMs.at(key);
      auto* turn = std::get_if<fleet::UpdateOrder::Turn>(&claim);
      if (vm && turn && skipByCache(hv, *vm)) {
        fleet::UpdateOrder::Turn done = std::move(*turn);
        queue->try_send(error_code{}, std::nullopt);
        continue;
      }
      if (!vm || !turn) {
        asio::co_spawn(
            ex, vmTask(list, queue, key, std::move(claim), patchMember(ex), std::nullopt, report),
            asio::detached);
        continue;
      }
      if (netbox::BlankFilterValue(vm->Name)) {
        // No VM has a blank name, and asking for one would ask for every VM: not found at once.
        asio::co_spawn(ex, vmTask(list, queue, key, std::move(claim), {}, VmLookup{}),
                       asio::detached);
        continue;
      }
      if (seen.insert(vm->Name).second) names.push_back(vm->Name);
      batched.push_back({key, std::move(*turn), patchMember(ex)});
    }
    // The request line without its query: "GET ", the path of the VM list and " HTTP/1.1".
    const auto listPath = client()->Resolve(std::string(fleet::kVmListTarget));
    const std::size_t fixed = std::string_view("GET  HTTP/1.1").size() +
                              (listPath ? listPath->target.size() : fleet::kVmListTarget.size());
    // Each VM goes with the batch of its name; every name is in exactly one batch.
    auto batches = fleet::LookupBatches(names, fixed);
    std::unordered_map<std::string, std::size_t> batchOf;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      for (const auto& name : batches[b]) batchOf.emplace(name, b);
    }
    std::vector<std::vector<BatchedVm>> members(batches.size());
    for (auto& vm : batched) {
      members[batchOf.at(list->VMs.at(vm.key)->Name)].push_back(std::move(vm));
    }
    for (std::size_t b = 0; b < batches.size(); ++b) {
      asio::co_spawn(ex,
                     batchTask(list, queue, std::move(members[b]), std::move(batches[b]), report),
                     asio::detached);
    }
  }

  for (std::size_t done = 0; done < n; ++done) {
    auto [ec, err] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    errs.AddError(err);
  }
  if (report && report->Over() > 0) {
    log_->Warning(
        "cmd.tarvex.Server.updateVMs: Created at most %v VMs NetBox lacks for hypervisor '%v' "
        "(FQDN: '%v'), the most one report may; the other %v wait for its next report.",
        fleet::kMaxCreationsPerReport, hv.Name, hv.FQDN, report->Over());
  }
  co_await checkOrphans(list, seq);
  if (!errs.IsEmpty()) co_return errs.AsError();
  log_->Debug(
      "cmd.tarvex.Server.updateVMs: Finished updating %v VMs for hypervisor '%v' (FQDN: '%v') "
      "with %v errors.",
      n, hv.Name, hv.FQDN, 0);
  co_return std::nullopt;
}

}  // namespace nbsync
