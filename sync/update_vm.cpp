#include "fleet/ownership.hpp"
#include "netbox/records.hpp"
#include "netbox/url.hpp"
#include "sync/bulk_lookup.hpp"
#include "sync/reconcile.hpp"
#include "sync/syncer.hpp"

namespace nbsync {

namespace asio = boost::asio;

asio::awaitable<UpdateVmResult> Syncer::updateVm(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                                                 PatchQueue::Member member,
                                                 std::shared_ptr<ReportCreation> report) {
  log_->Debug("cmd.tarvex.Server.updateVM: Updating VM '%v' for hypervisor '%v' (FQDN: '%v')",
              vm.Name, hv.Name, hv.FQDN);
  auto found = co_await searchVm(vm);
  co_return co_await finishVm(hv, vm, std::move(found), std::move(member), std::move(report));
}

namespace {

// The first entry whose name, or else display name, is exactly the VM's.
std::optional<VmLookup> MatchEntry(std::vector<std::optional<netbox::NbVM>>& entries,
                                   const std::string& name) {
  for (auto& entry : entries) {
    if (!entry) continue;  // a null entry names nothing
    if (entry->Name && *entry->Name == name) return VmLookup::Found(std::move(*entry), false);
    if (entry->Display && *entry->Display == name) return VmLookup::Found(std::move(*entry), true);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<VmLookup> Syncer::searchVm(const tarvex::VM& vm) {
  // A blank name would ask NetBox for every VM it holds, and no VM can have it.
  if (netbox::BlankFilterValue(vm.Name)) co_return VmLookup{};
  // Search by name, page by page, for the entry whose name (or else display name) is exactly
  // the VM's; NetBox's filter only narrows the search down, case-insensitively.
  std::string target = "virtualization/virtual-machines/?name__ic=" + netbox::QueryEscape(vm.Name);
  for (std::size_t pages = 0; !target.empty(); ++pages) {
    if (pages == kSearchPages) {
      // A short name is part of thousands of names: rather than read them all, ask for the
      // name itself. Its entries are the ones the rest of the search would have matched.
      co_return co_await exactVm(vm);
    }
    auto got = co_await GetVmPage(*client(), target);
    // NetBox refused the search (a bad token, an overloaded server): the VM is skipped like one
    // that was not found, but an operator must be able to see why.
    if (got.err || got.refused) co_return VmLookup::Failed(got.err, std::move(got.refused));
    auto& page = got.page;
    if (page.Results.empty()) {
      VmLookup none;
      none.empty = true;
      none.unread = !got.json;
      co_return none;
    }
    if (auto match = MatchEntry(page.Results, vm.Name)) co_return std::move(*match);
    target = page.Next.value_or("");
  }
  co_return VmLookup{};
}

asio::awaitable<VmLookup> Syncer::exactVm(const tarvex::VM& vm) {
  const std::string target = fleet::VmListTarget("limit=" + std::to_string(kExactLookupLimit) +
                                                 "&name=" + netbox::QueryEscape(vm.Name));
  auto got = co_await GetVmPage(*client(), target);
  if (got.err || got.refused) co_return VmLookup::Failed(got.err, std::move(got.refused));
  auto& page = got.page;
  if (auto match = MatchEntry(page.Results, vm.Name)) co_return std::move(*match);
  if (!got.json) {
    VmLookup unread;
    unread.unread = true;
    co_return unread;
  }
  // More entries of exactly this name than one page holds, none of them the VM: rather than
  // read on without a bound, the lookup fails and the next report tries again.
  if (page.Next && !page.Next->empty()) {
    co_return VmLookup::Failed(
        errors::Error(strfmt::Sprintf(
            "searching for VM %q: no match in %d pages of the search nor in %d entries named so",
            vm.Name, kSearchPages, kExactLookupLimit)),
        std::nullopt);
  }
  co_return VmLookup{};
}

asio::awaitable<UpdateVmResult> Syncer::finishVm(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                                                 VmLookup lookup, PatchQueue::Member member,
                                                 std::shared_ptr<ReportCreation> report) {
  const auto cache = changeCache();
  if (lookup.err || lookup.refused || !lookup.found) {
    if (cache) cache->Forget(vm.Name);
  }
  if (report && (lookup.err || lookup.refused)) report->LeavePost(vm.Name);
  if (lookup.err) {
    counts_->Vm(VmOutcome::Failed);
    co_return UpdateVmResult{false, lookup.err};
  }
  if (lookup.refused) {
    counts_->Vm(VmOutcome::Failed);
    log_->Err(
        "cmd.tarvex.Server.updateVM: Received HTTP error (%v) searching for VM '%v' for "
        "hypervisor '%v' (FQDN: '%v'):\n%v",
        lookup.refused->StatusText(), vm.Name, hv.Name, hv.FQDN, lookup.refused->body);
    co_return UpdateVmResult{};
  }
  // Only a lookup that completed and found none makes a VM.
  if (report && !lookup.found && !lookup.unread && !netbox::BlankFilterValue(vm.Name)) {
    co_return co_await createVm(hv, vm, std::move(report), std::move(member));
  }
  // Not created: the POST lists wait no longer for this VM (before it waits for a PATCH list).
  if (report) report->LeavePost(vm.Name);
  if (lookup.empty || !lookup.found) counts_->Vm(VmOutcome::NotFound);
  if (lookup.empty) co_return UpdateVmResult{};
  if (!lookup.found) {
    log_->Warning(
        "cmd.tarvex.Server.updateVM: Did not find VM '%v' on hypervisor '%v' (FQDN: '%v') in "
        "NetBox.",
        vm.Name, hv.Name, hv.FQDN);
    co_return UpdateVmResult{};
  }
  const auto& found = lookup.found;
  if (lookup.byDisplay) {
    log_->Debug("cmd.tarvex.Server.updateVM: Found VM '%v' by Display Name", vm.Name);
  } else {
    log_->Debug("cmd.tarvex.Server.updateVM: Found VM '%v' by Name", vm.Name);
  }

  if (options_.runningOwner && fleet::OwnedElsewhere(found->CustomFields, hv, vm)) {
    counts_->Vm(VmOutcome::OwnedElsewhere);
    log_->Debug(
        "cmd.tarvex.Server.updateVM: Leaving VM '%v' alone: hypervisor '%v' (FQDN: '%v') reports "
        "it shut off, and NetBox places it on %#v.",
        vm.Name, hv.Name, hv.FQDN, CurrentOf(found->CustomFields, "hv_node"));
    co_return UpdateVmResult{};
  }
  const auto changes = DecideFields(found->CustomFields, hv, vm);
  const WantedVmFields wanted = WantVmFields(options_.vmFields, hv, vm);
  for (const auto& p : wanted.problems) {
    log_->Warning(
        "cmd.tarvex.Server.updateVM: Leaving %v of VM '%v' on hypervisor '%v' (FQDN: '%v') as "
        "NetBox holds it: its dom_spec: %v",
        p.fields, vm.Name, hv.Name, hv.FQDN, p.what);
  }
  const auto own = DiffVmFields(wanted, *found, hv, vm);
  for (const auto& c : changes) {
    if (!c.value) {
      log_->Debug(
          "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs removal. Current: %#v",
          vm.Name, hv.Name, c.key, c.current);
    } else if (c.runtime) {
      log_->Debug(
          "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs update. Current: %#v, "
          "new %#v",
          vm.Name, hv.Name, c.key, c.current, *c.runtime);
    } else {
      log_->Debug(
          "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs update. Current: %#v, "
          "new %#v",
          vm.Name, hv.Name, c.key, c.current, *c.value);
    }
  }
  for (const auto& c : own) {
    log_->Debug(
        "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs update. Current: %s, "
        "new %s",
        vm.Name, hv.Name, c.key, c.current, c.Shown());
  }
  const char* finished =
      "cmd.tarvex.Server.updateVM: Finished updating VM '%v' for hypervisor '%v' (FQDN: '%v'). "
      "Modified: %v";
  if (changes.empty() && own.empty()) {
    counts_->Vm(VmOutcome::Unchanged);
    log_->Debug(finished, vm.Name, hv.Name, hv.FQDN, false);
    if (cache) cache->Remember(vm.Name, found->Url, cacheKey(hv, vm, wanted));
    co_return UpdateVmResult{};
  }

  netbox::NbPatch patch = PatchOf(changes);
  for (const auto& c : own) patch.Fields.emplace_back(c.key, c.value);
  log_->Debug("cmd.tarvex.Server.updateVM: VM '%v' on '%v' patch:\n%#v", vm.Name, hv.Name, patch);
  if (options_.dryRun) {
    // Everything but the PATCH: what it would have changed, field by field.
    std::string fields;
    for (const auto& c : changes) {
      if (!fields.empty()) fields += ", ";
      fields += strfmt::Sprintf("%v %#v -> ", c.key, c.current);
      fields += c.value ? strfmt::Quote(*c.value) : std::string("<nil>");
    }
    for (const auto& c : own) {
      if (!fields.empty()) fields += ", ";
      fields += c.key + " " + c.current + " -> " + c.Shown();
    }
    log_->Info(
        "cmd.tarvex.Server.updateVM: Dry run: would update VM '%v' for hypervisor '%v' (FQDN: "
        "'%v') at %v: %v",
        vm.Name, hv.Name, hv.FQDN, found->Url, fields);
    counts_->Vm(VmOutcome::DryRun);
    co_return UpdateVmResult{};
  }
  errors::Result<netbox::Response> reply = errors::Fail("no PATCH sent");
  // An object without an id cannot be named in a list: it goes alone, as do the VMs of a list
  // that NetBox refused.
  if (options_.bulkPatch && found->Id != 0) {
    auto listed = co_await patches_->Send(client(), found->Id, patch, std::move(member));
    switch (listed.kind) {
      case ListedPatch::Kind::Applied: {
        netbox::Response applied;
        applied.status = 200;
        reply = std::move(applied);
        break;
      }
      case ListedPatch::Kind::Missing:
        counts_->Vm(VmOutcome::Failed);
        if (cache) cache->Forget(vm.Name);
        log_->Err(
            "cmd.tarvex.Server.updateVM: NetBox did not update VM '%v' for hypervisor '%v' "
            "(FQDN: '%v'): its reply to the bulk update lacks %v",
            vm.Name, hv.Name, hv.FQDN, found->Url);
        co_return UpdateVmResult{true, std::nullopt};
      case ListedPatch::Kind::Answer:
        if (listed.err) {
          reply = std::unexpected(std::move(*listed.err));
        } else if (listed.reply) {
          reply = std::move(*listed.reply);
        }
        break;
      case ListedPatch::Kind::Alone:
        reply = co_await client()->Patch(found->Url, patch.Json());
        break;
    }
  } else {
    member.Leave();
    reply = co_await client()->Patch(found->Url, patch.Json());
  }
  if (!reply) {
    counts_->Vm(VmOutcome::Failed);
    if (cache) cache->Forget(vm.Name);
    log_->Err(
        "cmd.tarvex.Server.updateVM: Received error updating VM '%v' for hypervisor '%v' (FQDN: "
        "'%v'): %v",
        vm.Name, hv.Name, hv.FQDN, reply.error());
    co_return UpdateVmResult{true, reply.error()};
  }
  if (!reply->Ok()) {
    counts_->Vm(VmOutcome::Failed);
    if (cache) cache->Forget(vm.Name);
    log_->Err(
        "cmd.tarvex.Server.updateVM: Received HTTP error (%v) updating VM '%v' for hypervisor "
        "'%v' (FQDN: '%v'):\n%v",
        reply->StatusText(), vm.Name, hv.Name, hv.FQDN, reply->body);
    co_return UpdateVmResult{true, std::nullopt};
  }
  counts_->Vm(VmOutcome::Patched);
  for (const auto& c : own) counts_->VmFieldUpdated(c.field);
  log_->Debug(finished, vm.Name, hv.Name, hv.FQDN, true);
  if (cache) cache->Remember(vm.Name, found->Url, cacheKey(hv, vm, wanted));
  co_return UpdateVmResult{true, std::nullopt};
}

}  // namespace nbsync
