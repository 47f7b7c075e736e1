/*
 * Brings one VM's NetBox entry in line with what the hypervisor's document says about it. The work
 * has two halves: a search that walks NetBox's result pages and logs nothing, and a finish that
 * turns the lookup into log lines, one outcome count, a cache change and, when fields differ, a
 * PATCH. The lookup carries each way the search can end, so the second half does not depend on how
 * it was obtained. A failed request travels back to the caller as an error, while a reply that
 * NetBox refused is only logged here.
 */
#include "cmd/tarvex/reconcile.hpp"
#include "cmd/tarvex/server.hpp"
#include "netbox/records.hpp"
#include "netbox/url.hpp"

namespace service {

namespace asio = boost::asio;

errors::Result<std::shared_ptr<netbox::Client>> NewDcimClient(
    const Args& args, asio::io_context::executor_type ex,
    std::function<void(const netbox::RequestRecord&)> observer) {
  netbox::ClientSettings settings;
  // All trailing slashes go, so a base ending in "/api//" ends in "/api". The emptiness test has
  // to come first, because back() on an empty string is undefined.
  settings.baseUrl = args.NbUri;
  while (!settings.baseUrl.empty() && settings.baseUrl.back() == '/') settings.baseUrl.pop_back();
  settings.token = args.NbToken;
  settings.maxConnections = NbConnections(args);
  settings.observer = std::move(observer);
  return netbox::Client::New(std::move(ex), std::move(settings));
}

asio::awaitable<UpdateVmResult> Server::updateVm(const tarvex::Hypervisor& hv,
                                                 const tarvex::VM& vm) {
  log->Debug("cmd.tarvex.Server.updateVM: Updating VM '%v' for hypervisor '%v' (FQDN: '%v')",
             vm.Name, hv.Name, hv.FQDN);
  auto found = co_await searchVm(vm);
  co_return co_await finishVm(hv, vm, std::move(found));
}

// Entries are tried in the order NetBox lists them and the first match ends the search. Both names
// of an entry are tested before the next entry, so one that matches by display name wins over a
// later one that matches by name.
asio::awaitable<VmLookup> Server::searchVm(const tarvex::VM& vm) {
  // Search by name, page by page, for the entry whose name (or else display name) is exactly
  // the VM's; NetBox's filter only narrows the search down, case-insensitively.
  std::string target = "virtualization/virtual-machines/?name__ic=" + netbox::QueryEscape(vm.Name);
  while (!target.empty()) {
    auto reply = co_await client()->Get(target);
    if (!reply) co_return VmLookup::Failed(reply.error(), std::nullopt);
    // NetBox refused the search (a bad token, an overloaded server): the VM is skipped like one
    // that was not found, but an operator must be able to see why.
    if (!reply->Ok()) co_return VmLookup::Failed(std::nullopt, std::move(*reply));
    // A reply with another content type than JSON leaves this page without results, so it ends the
    // search as an empty page does; only JSON that cannot be decoded is an error.
    netbox::VmResults page;
    if (netbox::IsJsonContentType(reply->contentType)) {
      auto decoded = netbox::DecodeVmResults(reply->body);
      if (!decoded) {
        co_return VmLookup::Failed(
            errors::Error(strfmt::Sprintf("Get %q: %v", target, decoded.error())), std::nullopt);
      }
      page = std::move(*decoded);
    }
    // An empty page ends the search even if it names a next one. The flag makes finishVm count the
    // VM as not found without the warning it gives when entries were listed but none matched.
    if (page.Results.empty()) {
      VmLookup none;
      none.empty = true;
      co_return none;
    }
    for (auto& entry : page.Results) {
      if (!entry) continue;  // a null entry names nothing
      if (entry->Name && *entry->Name == vm.Name)
        co_return VmLookup::Found(std::move(*entry), false);
      if (entry->Display && *entry->Display == vm.Name) {
        co_return VmLookup::Found(std::move(*entry), true);
      }
    }
    // A page without a next link gives the empty target that ends the loop.
    target = page.Next.value_or("");
  }
  co_return VmLookup{};
}

// Acts on the lookup in a fixed order: error, refusal, nothing found, then the entry itself. The
// code after those checks relies on lookup.found being set.
asio::awaitable<UpdateVmResult> Server::finishVm(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                                                 VmLookup lookup) {
  const auto cache = changeCache();
  // Without an entry in hand nothing confirms what was remembered for this VM, so it is forgotten
  // before the early returns below. The cache pointer may be null, hence the test at each use.
  if (lookup.err || lookup.refused || !lookup.found) {
    if (cache) cache->Forget(vm.Name);
  }
  if (lookup.err) {
    metrics_->Vm(VmOutcome::Failed);
    co_return UpdateVmResult{false, lookup.err};
  }
  if (lookup.refused) {
    metrics_->Vm(VmOutcome::Failed);
    log->Err(
        "cmd.tarvex.Server.updateVM: Received HTTP error (%v) searching for VM '%v' for "
        "hypervisor '%v' (FQDN: '%v'):\n%v",
        lookup.refused->StatusText(), vm.Name, hv.Name, hv.FQDN, lookup.refused->body);
    // The result carries no error, so vmTask reports this VM as done and updateVms does not count
    // it among its errors.
    co_return UpdateVmResult{};
  }
  if (lookup.empty || !lookup.found) metrics_->Vm(VmOutcome::NotFound);
  if (lookup.empty) co_return UpdateVmResult{};
  if (!lookup.found) {
    log->Warning(
        "cmd.tarvex.Server.updateVM: Did not find VM '%v' on hypervisor '%v' (FQDN: '%v') in "
        "NetBox.",
        vm.Name, hv.Name, hv.FQDN);
    co_return UpdateVmResult{};
  }
  const auto& found = lookup.found;
  if (lookup.byDisplay) {
    log->Debug("cmd.tarvex.Server.updateVM: Found VM '%v' by Display Name", vm.Name);
  } else {
    log->Debug("cmd.tarvex.Server.updateVM: Found VM '%v' by Name", vm.Name);
  }

  const auto changes = DecideFields(found->CustomFields, hv, vm);
  // A change without a value removes the field. Where runtime is set, it is logged in place of
  // value.
  for (const auto& c : changes) {
    if (!c.value) {
      log->Debug(
          "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs removal. Current: %#v",
          vm.Name, hv.Name, c.key, c.current);
    } else if (c.runtime) {
      log->Debug(
          "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs update. Current: %#v, "
          "new %#v",
          vm.Name, hv.Name, c.key, c.current, *c.runtime);
    } else {
      log->Debug(
          "cmd.tarvex.Server.updateVM: VM '%v' on '%v', field '%v' needs update. Current: %#v, "
          "new %#v",
          vm.Name, hv.Name, c.key, c.current, *c.value);
    }
  }
  const char* finished =
      "cmd.tarvex.Server.updateVM: Finished updating VM '%v' for hypervisor '%v' (FQDN: '%v'). "
      "Modified: %v";
  // NetBox already holds the wanted values, so no request is sent and they can be remembered just
  // as after a successful PATCH.
  if (changes.empty()) {
    metrics_->Vm(VmOutcome::Unchanged);
    log->Debug(finished, vm.Name, hv.Name, hv.FQDN, false);
    if (cache) cache->Remember(vm.Name, found->Url, WantedValues(hv, vm));
    co_return UpdateVmResult{};
  }

  const netbox::NbPatch patch = PatchOf(changes);
  log->Debug("cmd.tarvex.Server.updateVM: VM '%v' on '%v' patch:\n%#v", vm.Name, hv.Name, patch);
  if (args.DryRun) {
    // Everything but the PATCH: what it would have changed, field by field.
    std::string fields;
    // Joins the changes with ", " and shows a removal as "<nil>". The cache is left alone on this
    // path, because NetBox still holds the old values.
    for (const auto& c : changes) {
      if (!fields.empty()) fields += ", ";
      fields += strfmt::Sprintf("%v %#v -> ", c.key, c.current);
      fields += c.value ? strfmt::Quote(*c.value) : std::string("<nil>");
    }
    log->Info(
        "cmd.tarvex.Server.updateVM: Dry run: would update VM '%v' for hypervisor '%v' (FQDN: "
        "'%v') at %v: %v",
        vm.Name, hv.Name, hv.FQDN, found->Url, fields);
    metrics_->Vm(VmOutcome::DryRun);
    co_return UpdateVmResult{};
  }
  auto reply = co_await client()->Patch(found->Url, patch.Json());
  if (!reply) {
    metrics_->Vm(VmOutcome::Failed);
    // A request that failed does not tell whether NetBox applied it, so the remembered values can
    // no longer be relied on.
    if (cache) cache->Forget(vm.Name);
    log->Err(
        "cmd.tarvex.Server.updateVM: Received error updating VM '%v' for hypervisor '%v' (FQDN: "
        "'%v'): %v",
        vm.Name, hv.Name, hv.FQDN, reply.error());
    // The first member is true once a PATCH was attempted, even if it failed. Since the error is
    // returned too, vmTask logs it a second time.
    co_return UpdateVmResult{true, reply.error()};
  }
  if (!reply->Ok()) {
    metrics_->Vm(VmOutcome::Failed);
    if (cache) cache->Forget(vm.Name);
    log->Err(
        "cmd.tarvex.Server.updateVM: Received HTTP error (%v) updating VM '%v' for hypervisor "
        "'%v' (FQDN: '%v'):\n%v",
        reply->StatusText(), vm.Name, hv.Name, hv.FQDN, reply->body);
    co_return UpdateVmResult{true, std::nullopt};
  }
  metrics_->Vm(VmOutcome::Patched);
  log->Debug(finished, vm.Name, hv.Name, hv.FQDN, true);
  // Remembered only after NetBox accepted the PATCH; doing it earlier would record values that a
  // failed request never stored.
  if (cache) cache->Remember(vm.Name, found->Url, WantedValues(hv, vm));
  co_return UpdateVmResult{true, std::nullopt};
}

}  // namespace service
