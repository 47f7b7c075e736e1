// Creating a VM NetBox lacks. The VM task holds the name's turn in the order of updates while
// it creates, so a task of another report that waits for the name looks it up afresh once the
// VM exists, and updates it instead of making a second one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "fleet/lookup_batches.hpp"
#include "netbox/url.hpp"
#include "sync/reconcile.hpp"
#include "sync/syncer.hpp"

namespace nbsync {

namespace asio = boost::asio;

namespace {

// NetBox's refusal of a name its cluster holds already (3.1 and 4.x word it differently).
bool RefusedAsDuplicate(const netbox::Response& r) {
  return r.status == 400 && (r.body.find("already exists") != std::string::npos ||
                             r.body.find("must be unique") != std::string::npos);
}

// One page of places (clusters or devices) from NetBox; the error says why there is none: the
// request's failure, NetBox's refusal with its body, or a reply that is not such a page.
asio::awaitable<errors::Result<netbox::PlaceResults>> GetPlaces(
    std::shared_ptr<netbox::Client> client, std::string target) {
  auto reply = co_await client->Get(target);
  if (!reply) co_return errors::Fail(reply.error().message());
  if (!reply->Ok()) co_return errors::Fail(reply->StatusText() + ": " + reply->body);
  co_return netbox::DecodePlaces(reply->body);
}

}  // namespace

std::shared_ptr<PreparedCreation> Syncer::preparedCreation() {
  std::lock_guard lock(creationMu_);
  if (!creation_) creation_ = std::make_shared<PreparedCreation>();
  return creation_;
}

void Syncer::Prepared(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(creationMu_);
    creation_ = std::make_shared<PreparedCreation>();
  }
  if (options_.cluster.empty()) return;
  auto self = shared_from_this();
  asio::co_spawn(
      ex, [self]() -> asio::awaitable<void> { (void)co_await self->lookUpCluster(); },
      asio::detached);
}

asio::awaitable<PreparedCreation::Cluster> Syncer::lookUpCluster() {
  auto self = shared_from_this();
  const auto prepared = preparedCreation();
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<PreparedCreation::Waiters> underWay;
  {
    std::lock_guard lock(prepared->mu);
    if (prepared->cluster) co_return *prepared->cluster;
    underWay = prepared->clusterLookup;
    if (!underWay) prepared->clusterLookup = std::make_shared<PreparedCreation::Waiters>(ex, 0);
  }
  if (underWay) {
    (void)co_await underWay->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(prepared->mu);
    if (prepared->cluster) co_return *prepared->cluster;
    co_return prepared->lastLookup.value_or(PreparedCreation::Cluster{.id = {}, .failed = true});
  }
  // However this lookup ends (also when its task is destroyed), the tasks waiting for it wake.
  struct Finish {
    std::shared_ptr<PreparedCreation> prepared;
    std::optional<PreparedCreation::Cluster> found;
    ~Finish() {
      std::shared_ptr<PreparedCreation::Waiters> waiters;
      {
        std::lock_guard lock(prepared->mu);
        if (found && !found->failed) prepared->cluster = *found;
        prepared->lastLookup = found;
        waiters = std::move(prepared->clusterLookup);
      }
      if (waiters) waiters->close();
    }
  } finish{prepared, std::nullopt};
  PreparedCreation::Cluster found;
  errors::Result<netbox::PlaceResults> page = co_await GetPlaces(
      client(), "virtualization/clusters/?name=" + netbox::QueryEscape(options_.cluster));
  if (!page) {
    const std::string why = page.error().message();
    log_->Warning(
        "cmd.tarvex.Server.prep: Received error looking up the cluster %q of --cluster in "
        "NetBox: %v",
        options_.cluster, why);
    found.failed = true;
    finish.found = found;
    co_return found;
  }
  for (const auto& c : page->Results) {
    if (c.Name && *c.Name == options_.cluster) found.id = c.Id;
  }
  if (!found.id) {
    log_->Warning(
        "cmd.tarvex.Server.prep: NetBox has no cluster named %q (--cluster): the VMs of a "
        "hypervisor whose device has no cluster are not created.",
        options_.cluster);
  }
  finish.found = found;
  co_return found;
}

asio::awaitable<PlaceFinding> Syncer::placeOf(const tarvex::Hypervisor& hv) {
  auto self = shared_from_this();
  const auto prepared = preparedCreation();
  const auto now = fleet::DeviceMemory::Clock::now();
  std::optional<std::optional<fleet::Placement>> known = prepared->devices.Find(hv.Name, now);
  if (!known) {
    // The device by the hypervisor's name, else by its FQDN.
    std::vector<netbox::NbPlace> devices;
    for (const std::string* name : {&hv.Name, &hv.FQDN}) {
      if (!devices.empty() || netbox::BlankFilterValue(*name)) continue;
      if (name == &hv.FQDN && hv.FQDN == hv.Name) continue;
      errors::Result<netbox::PlaceResults> page =
          co_await GetPlaces(client(), "dcim/devices/?exclude=config_context&limit=2&name=" +
                                           netbox::QueryEscape(*name));
      if (!page) {
        const std::string why = page.error().message();
        log_->Warning(
            "cmd.tarvex.Server.updateVMs: Not creating the VMs NetBox lacks of hypervisor '%v' "
            "(FQDN: '%v'): looking up its device failed: %v",
            hv.Name, hv.FQDN, why);
        co_return PlaceFinding{.place = std::nullopt, .failed = true};
      }
      devices = std::move(page->Results);
      // More devices of the name than the page holds are several all the same.
      if (page->Count > devices.size()) devices.resize(2);
    }
    known = fleet::PlacementOf(devices);
    prepared->devices.Remember(hv.Name, *known, now);
  }
  if (*known) co_return PlaceFinding{.place = *known, .failed = false};
  if (options_.cluster.empty()) co_return PlaceFinding{};
  const PreparedCreation::Cluster cluster = co_await lookUpCluster();
  if (cluster.failed) co_return PlaceFinding{.place = std::nullopt, .failed = true};
  if (!cluster.id) co_return PlaceFinding{};
  co_return PlaceFinding{.place = fleet::Placement{.cluster = *cluster.id, .device = std::nullopt},
                         .failed = false};
}

asio::awaitable<UpdateVmResult> Syncer::createVm(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                                                 std::shared_ptr<ReportCreation> report,
                                                 PatchQueue::Member member) {
  auto self = shared_from_this();
  // A creation is never in a PATCH list: the others do not wait for it. Its place in the POST
  // lists, taken before the report's tasks started, goes with it (and leaves if it sends none).
  member.Leave();
  PatchQueue::Member post = report->TakePost(vm.Name);
  if (const auto fit = fleet::FitOfName(vm.Name);
      fit == fleet::NameFit::TooLong || fit == fleet::NameFit::Padded) {
    counts_->Vm(VmOutcome::NotFound);
    if (fit == fleet::NameFit::TooLong) {
      log_->Warning(
          "cmd.tarvex.Server.updateVM: Not creating VM '%v' of hypervisor '%v' (FQDN: '%v') that "
          "NetBox lacks: its name is longer than NetBox's %v characters.",
          vm.Name, hv.Name, hv.FQDN, fleet::kMaxVmNameLength);
    } else {
      log_->Warning(
          "cmd.tarvex.Server.updateVM: Not creating VM '%v' of hypervisor '%v' (FQDN: '%v') that "
          "NetBox lacks: its name has blanks at its start or end, which NetBox would strip.",
          vm.Name, hv.Name, hv.FQDN);
    }
    co_return UpdateVmResult{};
  }
  const PlaceFinding where = co_await report->place.Get([this, &hv]() { return placeOf(hv); });
  if (!where.place) {
    counts_->Vm(VmOutcome::NotFound);
    if (!where.failed && !report->placeWarned.exchange(true)) {
      log_->Warning(
          "cmd.tarvex.Server.updateVMs: Not creating the VMs NetBox lacks of hypervisor '%v' "
          "(FQDN: '%v'): NetBox has no single device of that name or FQDN with a cluster, and no "
          "cluster is set. Give the hypervisor's device a cluster in NetBox, or set --cluster.",
          hv.Name, hv.FQDN);
    }
    co_return UpdateVmResult{};
  }
  if (!report->Take()) {
    counts_->Vm(VmOutcome::NotFound);
    co_return UpdateVmResult{};
  }
  // NetBox's own fields as --vm-fields decides them, else the defaults of a new VM.
  const WantedVmFields wanted = WantVmFields(options_.vmFields, hv, vm);
  const netbox::NbCreate body =
      CreationOf(hv, vm, *where.place,
                 options_.vmFields.Any() ? WantedMembers(wanted) : DefaultOwnFields(hv, vm));
  const std::string json = body.Json();
  if (options_.dryRun) {
    counts_->Vm(VmOutcome::DryRun);
    log_->Info(
        "cmd.tarvex.Server.updateVM: Dry run: would create VM '%v' for hypervisor '%v' (FQDN: "
        "'%v'): %v",
        vm.Name, hv.Name, hv.FQDN, json);
    co_return UpdateVmResult{};
  }
  log_->Debug("cmd.tarvex.Server.updateVM: Creating VM '%v' for hypervisor '%v': %v", vm.Name,
              hv.Name, json);
  errors::Result<netbox::Response> reply = errors::Fail("no POST sent");
  std::optional<netbox::NbVM> made;
  if (options_.bulkPatch) {
    auto ex = co_await asio::this_coro::executor;
    if (!post.Held()) post = creates_->Join(ex);
    // Keyed by the name, so that a list never holds one name twice.
    auto listed = co_await creates_->SendItem(client(), std::hash<std::string>{}(vm.Name), json,
                                              std::move(post));
    switch (listed.kind) {
      case ListedPatch::Kind::Applied:
        made = std::move(listed.created);
        reply = netbox::Response{.status = 201, .reason = "Created", .contentType = {}, .body = {}};
        break;
      case ListedPatch::Kind::Alone:
      case ListedPatch::Kind::Missing:
        reply = co_await client()->Post(std::string(fleet::kVmListTarget), json);
        break;
      case ListedPatch::Kind::Answer:
        if (listed.err) {
          reply = std::unexpected(std::move(*listed.err));
        } else if (listed.reply) {
          reply = std::move(*listed.reply);
        }
        break;
    }
  } else {
    reply = co_await client()->Post(std::string(fleet::kVmListTarget), json);
  }
  if (!reply) {
    counts_->Vm(VmOutcome::CreateFailed);
    log_->Err(
        "cmd.tarvex.Server.updateVM: Received error creating VM '%v' for hypervisor '%v' (FQDN: "
        "'%v'): %v",
        vm.Name, hv.Name, hv.FQDN, reply.error());
    co_return UpdateVmResult{true, reply.error()};
  }
  if (RefusedAsDuplicate(*reply)) {
    // Made meanwhile (by another instance, or by hand): it is looked up once more, by its
    // exact name, and updated as usual; never created again in this report.
    log_->Debug(
        "cmd.tarvex.Server.updateVM: NetBox holds VM '%v' already; looking it up again to update "
        "it.",
        vm.Name);
    VmLookup again = co_await exactVm(vm);
    if (again.found || again.err || again.refused) {
      co_return co_await finishVm(hv, vm, std::move(again), {}, nullptr);
    }
  }
  if (!reply->Ok()) {
    counts_->Vm(VmOutcome::CreateFailed);
    log_->Err(
        "cmd.tarvex.Server.updateVM: Received HTTP error (%v) creating VM '%v' for hypervisor "
        "'%v' (FQDN: '%v'):\n%v",
        reply->StatusText(), vm.Name, hv.Name, hv.FQDN, reply->body);
    co_return UpdateVmResult{true, std::nullopt};
  }
  counts_->Vm(VmOutcome::Created);
  if (!made) {
    if (auto decoded = netbox::DecodeCreated(reply->body); decoded && !decoded->empty()) {
      made = std::move(decoded->front());
    }
  }
  const std::string url = made ? made->Url : std::string{};
  log_->Info(
      "cmd.tarvex.Server.updateVM: Created VM '%v' for hypervisor '%v' (FQDN: '%v') in cluster %v "
      "at %v",
      vm.Name, hv.Name, hv.FQDN, body.Cluster, url);
  if (const auto cache = changeCache(); cache && !url.empty()) {
    cache->Remember(vm.Name, url, cacheKey(hv, vm, wanted));
  }
  co_return UpdateVmResult{true, std::nullopt};
}

}  // namespace nbsync
