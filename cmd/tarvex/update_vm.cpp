#include "cmd/tarvex/reconcile.hpp"
#include "cmd/tarvex/server.hpp"
#include "netbox/records.hpp"
#include "netbox/url.hpp"

namespace service {

namespace asio = boost::asio;

errors::Result<std::shared_ptr<netbox::Client>> NewDcimClient(const Args& args,
                                                              asio::io_context::executor_type ex) {
  netbox::ClientSettings settings;
  settings.baseUrl = args.NbUri;
  while (!settings.baseUrl.empty() && settings.baseUrl.back() == '/') settings.baseUrl.pop_back();
  settings.token = args.NbToken;
  return netbox::Client::New(std::move(ex), std::move(settings));
}

asio::awaitable<UpdateVmResult> Server::updateVm(const tarvex::Hypervisor& hv,
                                                 const tarvex::VM& vm) {
  log->Debug("cmd.tarvex.Server.updateVM: Updating VM '%v' for hypervisor '%v' (FQDN: '%v')",
             vm.Name, hv.Name, hv.FQDN);

  // Search by name, page by page, for the entry whose name (or else display name) is exactly
  // the VM's; NetBox's filter only narrows the search down, case-insensitively.
  std::string target = "virtualization/virtual-machines/?name__ic=" + netbox::QueryEscape(vm.Name);
  std::optional<netbox::NbVM> found;
  while (!found && !target.empty()) {
    auto reply = co_await client()->Get(target);
    if (!reply) co_return UpdateVmResult{false, reply.error()};
    if (!reply->Ok()) {
      // NetBox refused the search (a bad token, an overloaded server): the VM is skipped like
      // one that was not found, but an operator must be able to see why.
      log->Err(
          "cmd.tarvex.Server.updateVM: Received HTTP error (%v) searching for VM '%v' for "
          "hypervisor '%v' (FQDN: '%v'):\n%v",
          reply->StatusText(), vm.Name, hv.Name, hv.FQDN, reply->body);
      co_return UpdateVmResult{};
    }
    netbox::VmResults page;
    if (netbox::IsJsonContentType(reply->contentType)) {
      auto decoded = netbox::DecodeVmResults(reply->body);
      if (!decoded) {
        co_return UpdateVmResult{
            false, errors::Error(strfmt::Sprintf("Get %q: %v", target, decoded.error()))};
      }
      page = std::move(*decoded);
    }
    if (page.Results.empty()) co_return UpdateVmResult{};
    for (auto& entry : page.Results) {
      if (!entry) continue;  // a null entry names nothing
      if (entry->Name && *entry->Name == vm.Name) {
        log->Debug("cmd.tarvex.Server.updateVM: Found VM '%v' by Name", vm.Name);
      } else if (entry->Display && *entry->Display == vm.Name) {
        log->Debug("cmd.tarvex.Server.updateVM: Found VM '%v' by Display Name", vm.Name);
      } else {
        continue;
      }
      found = std::move(entry);
      break;
    }
    target = found ? std::string() : page.Next.value_or("");
  }
  if (!found) {
    log->Warning(
        "cmd.tarvex.Server.updateVM: Did not find VM '%v' on hypervisor '%v' (FQDN: '%v') in "
        "NetBox.",
        vm.Name, hv.Name, hv.FQDN);
    co_return UpdateVmResult{};
  }

  const auto changes = DecideFields(found->CustomFields, hv, vm);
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
  if (changes.empty()) {
    log->Debug(finished, vm.Name, hv.Name, hv.FQDN, false);
    co_return UpdateVmResult{};
  }

  const netbox::NbPatch patch = PatchOf(changes);
  log->Debug("cmd.tarvex.Server.updateVM: VM '%v' on '%v' patch:\n%#v", vm.Name, hv.Name, patch);
  auto reply = co_await client()->Patch(found->Url, patch.Json());
  if (!reply) {
    log->Err(
        "cmd.tarvex.Server.updateVM: Received error updating VM '%v' for hypervisor '%v' (FQDN: "
        "'%v'): %v",
        vm.Name, hv.Name, hv.FQDN, reply.error());
    co_return UpdateVmResult{true, reply.error()};
  }
  if (!reply->Ok()) {
    log->Err(
        "cmd.tarvex.Server.updateVM: Received HTTP error (%v) updating VM '%v' for hypervisor "
        "'%v' (FQDN: '%v'):\n%v",
        reply->StatusText(), vm.Name, hv.Name, hv.FQDN, reply->body);
    co_return UpdateVmResult{true, std::nullopt};
  }
  log->Debug(finished, vm.Name, hv.Name, hv.FQDN, true);
  co_return UpdateVmResult{true, std::nullopt};
}

}  // namespace service
