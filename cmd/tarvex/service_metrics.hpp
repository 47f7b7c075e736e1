// What the service counts for its operators, exposed by --metrics: connections, documents and
// why they were refused, VMs by outcome, NetBox's requests and answers, dump files, reloads and
// the NetBox check. Every counter is a relaxed atomic reached through a pointer taken at start:
// counting costs no lock and no look-up on any path.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "cmd/tarvex/tls_expiry.hpp"
#include "errors/error.hpp"
#include "fleet/hypervisor_liveness.hpp"
#include "metrics/registry.hpp"
#include "netbox/client.hpp"
#include "sync/counts.hpp"

namespace service {

// Why a connection delivered no usable document.
enum class Refusal : std::size_t {
  Handshake,
  NoCertificate,
  ShortLength,
  Oversized,
  ReadError,
  Undecodable,
  NameNotVerified,
  kCount
};

// What the NetBox side counts, and the custom fields of the check's gauges, are the Syncer's.
using nbsync::kCustomFields;
using nbsync::OrphanAction;
using nbsync::VmOutcome;

class ServiceMetrics : public nbsync::Counts {
 public:
  // The series of creating VMs (outcomes and the POST method) only with `create`.
  static errors::Result<std::shared_ptr<ServiceMetrics>> New(bool create = false);

  std::shared_ptr<metrics::Registry> registry() const { return registry_; }

  void Accepted() { accepted_->Inc(); }
  void HandshakeFailed() { handshakesFailed_->Inc(); }
  void Refused(Refusal why) { refused_[static_cast<std::size_t>(why)]->Inc(); }
  void Received(std::size_t bytes) {
    received_->Inc();
    documentBytes_->Observe(static_cast<double>(bytes));
  }
  void Acknowledged() { acknowledged_->Inc(); }
  void Handled(double seconds) { handlingSeconds_->Observe(seconds); }
  void Vm(VmOutcome outcome) override {
    if (auto* c = vms_[static_cast<std::size_t>(outcome)]) c->Inc();
  }
  void Orphans(OrphanAction action, std::size_t n = 1) override {
    orphans_[static_cast<std::size_t>(action)]->Inc(n);
  }
  void VmFieldUpdated(nbsync::VmField field) override {
    if (auto* c = vmFields_[static_cast<std::size_t>(field)]) c->Inc();
  }
  void NetBoxRequest(const netbox::RequestRecord& r);
  void Dump(bool written) { (written ? dumpsWritten_ : dumpsFailed_)->Inc(); }
  void Reload(bool done) { (done ? reloadsDone_ : reloadsFailed_)->Inc(); }
  // Counted by the metrics endpoint itself: connections that gave way to a newer one.
  metrics::Counter* EndpointEvictions() const { return endpointEvictions_; }

  // The NetBox check's findings: 1 yes, 0 no, -1 not known.
  void CheckReachable(int v) override { reachable_->Set(v); }
  void CheckTokenAccepted(int v) override { tokenAccepted_->Set(v); }
  void CheckCustomField(std::size_t field, int v) override { fields_.at(field)->Set(v); }

  // Gauges read at each scrape: the NetBox client's connections and waiting requests. `client`
  // gives the client in use at that moment, or none.
  errors::Status AddClientGauges(std::function<std::shared_ptr<netbox::Client>()> client);

  // Gauges read at each scrape from `hypervisors` (--hv-metrics): per hypervisor heard from, the
  // UNIX time of its last verified report and the VMs in it. The only metrics with a hypervisor
  // label.
  errors::Status AddHypervisorGauges(std::shared_ptr<fleet::HypervisorLiveness> hypervisors);
  // Gauges read at each scrape: when the current TLS material falls due. `expiry` gives the
  // current preparation's, or none.
  // tarvex_vm_fields_updated_total by field (--vm-fields); until added, VmFieldUpdated counts
  // nothing. Adding them again does nothing. Only while nothing counts (at construction).
  errors::Status AddVmFieldCounters();
  errors::Status AddTlsExpiryGauges(std::function<std::shared_ptr<const TlsExpiry>()> expiry);

 private:
  ServiceMetrics() = default;
  errors::Status Build(bool create);

  std::shared_ptr<metrics::Registry> registry_;
  metrics::Counter* accepted_ = nullptr;
  metrics::Counter* handshakesFailed_ = nullptr;
  metrics::Counter* received_ = nullptr;
  metrics::Counter* acknowledged_ = nullptr;
  std::array<metrics::Counter*, static_cast<std::size_t>(Refusal::kCount)> refused_{};
  metrics::Histogram* documentBytes_ = nullptr;
  metrics::Histogram* handlingSeconds_ = nullptr;
  std::array<metrics::Counter*, static_cast<std::size_t>(VmOutcome::kCount)> vms_{};
  std::array<metrics::Counter*, static_cast<std::size_t>(OrphanAction::kCount)> orphans_{};
  std::array<metrics::Counter*, static_cast<std::size_t>(nbsync::VmField::kCount)> vmFields_{};
  // By method (GET, PATCH) and by answer: 2xx, 3xx, 4xx, 5xx, transport error, time-out.
  std::array<std::array<metrics::Counter*, 6>, 3> requests_{};  // GET (and OPTIONS), PATCH, POST
  metrics::Histogram* requestSeconds_ = nullptr;
  metrics::Counter* dumpsWritten_ = nullptr;
  metrics::Counter* dumpsFailed_ = nullptr;
  metrics::Counter* reloadsDone_ = nullptr;
  metrics::Counter* reloadsFailed_ = nullptr;
  metrics::Counter* endpointEvictions_ = nullptr;
  metrics::Gauge* reachable_ = nullptr;
  metrics::Gauge* tokenAccepted_ = nullptr;
  std::array<metrics::Gauge*, 4> fields_{};
};

}  // namespace service
