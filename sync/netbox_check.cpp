// The NetBox check of --nb-check: one request, at start and after each reload, that tells an
// operator what would otherwise surface as a failure for every VM: NetBox out of reach, the
// token refused, or the custom fields missing on virtual machines (every PATCH then fails with
// 400). It only logs and records what it found.
#include <boost/json/parse.hpp>

#include "fleet/lookup_batches.hpp"
#include "netbox/url.hpp"
#include "sync/syncer.hpp"

namespace nbsync {

namespace asio = boost::asio;

asio::awaitable<void> Syncer::checkNetBox(std::shared_ptr<netbox::Client> client) {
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
    co_return;
  }
  m.CheckReachable(1);
  if (reply->status == 401 || reply->status == 403) {
    m.CheckTokenAccepted(0);
    fieldsUnknown();
    log_->Warning("cmd.tarvex.Server.checkNetBox: NetBox at '%v' refused the token (%v): %v", where,
                  reply->StatusText(), reply->body);
    co_return;
  }
  if (!reply->Ok()) {
    m.CheckTokenAccepted(-1);
    fieldsUnknown();
    log_->Warning("cmd.tarvex.Server.checkNetBox: NetBox at '%v' answered the check with %v: %v",
                  where, reply->StatusText(), reply->body);
    co_return;
  }
  m.CheckTokenAccepted(1);
  // Every VM lists every custom field defined for VMs, unset ones as null: one VM tells.
  boost::system::error_code ec;
  auto body = boost::json::parse(reply->body, ec);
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
  if (!vm) {
    fieldsUnknown();
    log_->Warning(
        "cmd.tarvex.Server.checkNetBox: NetBox at '%v' answers and accepts the token, but lists "
        "no virtual machine, so its custom fields could not be checked.",
        where);
    co_return;
  }
  const auto* fields = vm->if_contains("custom_fields");
  std::string missing;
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
    co_return;
  }
  log_->Info(
      "cmd.tarvex.Server.checkNetBox: NetBox at '%v' answers, accepts the token and has the custom "
      "fields hv_node, vm_title, vm_uuid and vm_id on virtual machines.",
      where);
}

}  // namespace nbsync
