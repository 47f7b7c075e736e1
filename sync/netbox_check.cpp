// The NetBox check of --nb-check: one request, at start and after each reload, that tells an
// operator what would otherwise surface as a failure for every VM: NetBox out of reach, the
// token refused, or the custom fields missing on virtual machines (every PATCH then fails with
// 400). It only logs and records what it found.
#include <algorithm>
#include <boost/json/parse.hpp>

#include "fleet/lookup_batches.hpp"
#include "netbox/url.hpp"
#include "sync/syncer.hpp"

namespace nbsync {

namespace asio = boost::asio;

// Runs checkBasics first and goes on to checkCreation only when creating is switched on and NetBox
// gave a success reply, since otherwise further requests would fail the same way. The gauges are
// set in checkBasics alone; checkCreation only logs.
asio::awaitable<void> Syncer::checkNetBox(std::shared_ptr<netbox::Client> client) {
  // Held in the coroutine frame, this keeps the Syncer alive while a request is awaited, as its
  // members are used after resuming.
  auto self = shared_from_this();
  const bool answered = co_await checkBasics(client);
  if (options_.create && answered) co_await checkCreation(client);
}

// Makes up to two independent requests: whether the token may add VMs, then whether the --cluster
// name exists. A failure of the first is logged and the second is still sent.
asio::awaitable<void> Syncer::checkCreation(std::shared_ptr<netbox::Client> client) {
  auto self = shared_from_this();
  const std::string where = options_.nbUri;
  // NetBox lists the POST action of the VM list only for a token that may add VMs.
  auto reply = co_await client->Options(std::string(fleet::kVmListTarget));
  boost::system::error_code ec;
  boost::json::value body;
  if (reply && reply->Ok()) body = boost::json::parse(reply->body, ec);
  // A success reply that is not a JSON object ends up here too. The order of the tests matters:
  // the reply is looked into only once it is known to exist.
  if (!reply || !reply->Ok() || ec || !body.is_object()) {
    log_->Warning(
        "cmd.tarvex.Server.checkNetBox: NetBox at '%v' did not say whether the token may add "
        "virtual machines: %v",
        where, !reply ? reply.error().message() : reply->StatusText() + ": " + reply->body);
  } else {
    // An object without "actions" counts as a no: {"actions": {"POST": {}}} gives true,
    // {"actions": {}} and {} give false.
    const auto* actions = body.as_object().if_contains("actions");
    const bool may = actions && actions->is_object() && actions->as_object().contains("POST");
    if (may) {
      log_->Info(
          "cmd.tarvex.Server.checkNetBox: NetBox at '%v' lets the token add virtual machines.",
          where);
    } else {
      log_->Warning(
          "cmd.tarvex.Server.checkNetBox: NetBox at '%v' does not let the token add virtual "
          "machines: every creation will fail until it may.",
          where);
    }
  }
  if (options_.cluster.empty()) co_return;
  auto clusters = co_await client->Get("virtualization/clusters/?name=" +
                                       netbox::QueryEscape(options_.cluster));
  // Starts as an error so that only a decoded page passes the test below; this text is never
  // logged, because a failed request or a refusal is reported first.
  errors::Result<netbox::PlaceResults> page = errors::Fail("no reply");
  if (clusters && clusters->Ok()) page = netbox::DecodePlaces(clusters->body);
  if (!clusters || !clusters->Ok() || !page) {
    log_->Warning(
        "cmd.tarvex.Server.checkNetBox: NetBox at '%v' did not say whether it has the cluster %q "
        "of --cluster: %v",
        where, options_.cluster,
        !clusters         ? clusters.error().message()
        : !clusters->Ok() ? clusters->StatusText() + ": " + clusters->body
                          : page.error().message());
    co_return;
  }
  // The exact comparison is the one lookUpCluster makes, so check and creation agree on which name
  // counts. An empty page gives false.
  const bool has = std::any_of(page->Results.begin(), page->Results.end(), [&](const auto& c) {
    return c.Name && *c.Name == options_.cluster;
  });
  if (has) {
    log_->Info("cmd.tarvex.Server.checkNetBox: NetBox at '%v' has the cluster %q of --cluster.",
               where, options_.cluster);
  } else {
    log_->Warning(
        "cmd.tarvex.Server.checkNetBox: NetBox at '%v' has no cluster named %q (--cluster): the "
        "VMs of a hypervisor whose device has no cluster are not created.",
        where, options_.cluster);
  }
}

// True means NetBox gave a success reply, even if no VM is listed or fields are missing. Every
// path sets all the gauges: a 500, for instance, leaves reachable 1, token -1 and each field -1.
asio::awaitable<bool> Syncer::checkBasics(std::shared_ptr<netbox::Client> client) {
  auto self = shared_from_this();
  const std::string where = options_.nbUri;
  Counts& m = *counts_;
  // What a step could not find out is unknown (-1), not whatever an earlier check found.
  auto fieldsUnknown = [&m] {
    for (std::size_t i = 0; i < kCustomFields.size(); ++i) m.CheckCustomField(i, -1);
  };
  auto reply = co_await client->Get(fleet::VmListTarget("limit=1"));
  if (!reply) {
    m.CheckReachable(0);
    m.CheckTokenAccepted(-1);
    fieldsUnknown();
    log_->Warning("cmd.tarvex.Server.checkNetBox: NetBox at '%v' cannot be reached: %v", where,
                  reply.error());
    co_return false;
  }
  m.CheckReachable(1);
  // Tested before the general failure below, which would record a refused token as unknown.
  if (reply->status == 401 || reply->status == 403) {
    m.CheckTokenAccepted(0);
    fieldsUnknown();
    log_->Warning("cmd.tarvex.Server.checkNetBox: NetBox at '%v' refused the token (%v): %v", where,
                  reply->StatusText(), reply->body);
    co_return false;
  }
  if (!reply->Ok()) {
    m.CheckTokenAccepted(-1);
    fieldsUnknown();
    log_->Warning("cmd.tarvex.Server.checkNetBox: NetBox at '%v' answered the check with %v: %v",
                  where, reply->StatusText(), reply->body);
    co_return false;
  }
  m.CheckTokenAccepted(1);
  // Every VM lists every custom field defined for VMs, unset ones as null: one VM tells.
  boost::system::error_code ec;
  auto body = boost::json::parse(reply->body, ec);
  // Points into body, which must stay unchanged and in scope while vm is used.
  const boost::json::object* vm = nullptr;
  if (!ec && body.is_object()) {
    if (auto* results = body.as_object().if_contains("results"); results && results->is_array()) {
      for (const auto& r : results->as_array()) {
        if (r.is_object()) {
          vm = &r.as_object();
          break;
        }
      }
    }
  }
  // Reached for an unparsable body, a missing "results" or an empty list alike.
  if (!vm) {
    fieldsUnknown();
    log_->Warning(
        "cmd.tarvex.Server.checkNetBox: NetBox at '%v' answers and accepts the token, but lists "
        "no virtual machine, so its custom fields could not be checked.",
        where);
    co_return true;
  }
  const auto* fields = vm->if_contains("custom_fields");
  std::string missing;
  // The index picks both name and gauge. The key's presence counts, not its value: with vm_title
  // and vm_id absent the gauges read 1, 0, 1, 0 and missing is "vm_title, vm_id".
  for (std::size_t i = 0; i < kCustomFields.size(); ++i) {
    const bool present =
        fields && fields->is_object() && fields->as_object().contains(kCustomFields[i]);
    m.CheckCustomField(i, present ? 1 : 0);
    if (!present) missing += std::string(missing.empty() ? "" : ", ") + kCustomFields[i];
  }
  if (!missing.empty()) {
    log_->Warning(
        "cmd.tarvex.Server.checkNetBox: NetBox at '%v' lacks the custom fields %v on virtual "
        "machines: every update will fail until they exist.",
        where, missing);
    co_return true;
  }
  // The names are spelled out here, so a change to kCustomFields needs one here too.
  log_->Info(
      "cmd.tarvex.Server.checkNetBox: NetBox at '%v' answers, accepts the token and has the custom "
      "fields hv_node, vm_title, vm_uuid and vm_id on virtual machines.",
      where);
  co_return true;
}

}  // namespace nbsync
