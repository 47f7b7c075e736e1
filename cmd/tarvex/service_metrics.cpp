/*
 * Registers the service's metrics and keeps the pointers through which they are counted. New
 * builds the fixed set in one pass and hands out the object only if every registration succeeded;
 * pointers of series left out on purpose stay null and are tested before counting. Labelled series
 * are found by position, so each list of label values has to keep the order of the enum or index
 * that counts into it. The Add methods register further groups, whose gauges pull their values
 * through callbacks.
 */
#include "cmd/tarvex/service_metrics.hpp"

#include <chrono>

#include "metrics/process.hpp"
#include "version/buildinfo.hpp"

namespace service {

namespace {

// Upper bounds of the histograms: document sizes from 256 bytes to 64 MiB, times from 1 ms to
// about a minute.
std::vector<double> SizeBounds() {
  std::vector<double> b;
  // Doubles hold these values exactly, so the loop includes 67108864 itself: ten bounds, 256,
  // 1024, 4096 and so on.
  for (double v = 256; v <= 64.0 * 1024 * 1024; v *= 4) b.push_back(v);
  return b;
}
const std::vector<double> kSecondBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                           0.5,   1,      2.5,   5,    10,    30,   60};

// Stores the made metric in `into`, or returns the error and leaves `into` as it was, which for
// the pointers passed here means null.
template <class T>
errors::Status Take(errors::Result<T> made, T& into) {
  if (!made) return std::unexpected(made.error());
  into = *made;
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<ServiceMetrics>> ServiceMetrics::New(bool create) {
  // The constructor is private, so std::make_shared could not call it. When Build fails, the
  // partly filled object is dropped with this pointer.
  std::shared_ptr<ServiceMetrics> m(new ServiceMetrics());
  if (auto st = m->Build(create); !st) return std::unexpected(st.error());
  return m;
}

// Goes through every registration even after one has failed, and returns the first error. Some
// pointers may then be null, which is why New discards the object.
errors::Status ServiceMetrics::Build(bool create) {
  registry_ = std::make_shared<metrics::Registry>();
  auto& r = *registry_;
  errors::Status st;
  // Keeps the first error in `st` but returns the result of this one step, so that a block using a
  // family pointer depends on its own registration alone.
  auto ok = [&](errors::Status s) {
    if (st && !s) st = s;
    return static_cast<bool>(s);
  };

  ok(Take(r.AddCounter("tarvex_connections_accepted_total", "Connections accepted from agents."),
          accepted_));
  ok(Take(
      r.AddCounter("tarvex_tls_handshakes_failed_total", "TLS handshakes with agents that failed."),
      handshakesFailed_));
  ok(Take(r.AddCounter("tarvex_documents_received_total", "Inventory documents read in full."),
          received_));
  ok(Take(r.AddCounter("tarvex_documents_acknowledged_total",
                       "Inventory documents whose acknowledgement was sent."),
          acknowledged_));
  // In the order of Refusal, whose value Refused uses as the index: Refusal::Oversized is 3, and
  // so is the position of "oversized".
  const char* reasons[] = {"handshake",  "no_certificate", "short_length",     "oversized",
                           "read_error", "undecodable",    "name_not_verified"};
  metrics::LabelSet refusals{{"reason"}, {}};
  for (const char* why : reasons) refusals.values.push_back({why});
  metrics::Family<metrics::Counter>* refused = nullptr;
  if (ok(Take(
          r.AddCounterFamily("tarvex_documents_refused_total",
                             "Connections that delivered no usable document, by reason.", refusals),
          refused))) {
    for (std::size_t i = 0; i < refused_.size(); ++i) refused_[i] = &refused->At(i);
  }
  ok(Take(
      r.AddHistogram("tarvex_document_size_bytes", "Size of the documents received.", SizeBounds()),
      documentBytes_));
  ok(Take(r.AddHistogram("tarvex_document_handling_seconds",
                         "Time from a document's acknowledgement to its last VM finished.",
                         kSecondBounds),
          handlingSeconds_));

  // In the order of VmOutcome, by which Vm indexes vms_. The two creation outcomes have to stay
  // last, since leaving them out just shortens the list.
  const char* outcomes[] = {"unchanged",        "patched",      "not_found",  "failed",
                            "skipped_by_cache", "dry_run",      "superseded", "owned_elsewhere",
                            "created",          "create_failed"};
  // The creations' series only with creating on, so that the metrics without it stay as they were.
  const std::size_t nOutcomes = create ? vms_.size() : vms_.size() - 2;
  metrics::LabelSet vmLabels{{"outcome"}, {}};
  for (std::size_t i = 0; i < nOutcomes; ++i) vmLabels.values.push_back({outcomes[i]});
  metrics::Family<metrics::Counter>* vms = nullptr;
  if (ok(Take(r.AddCounterFamily("tarvex_vms_total", "VMs of the documents, by outcome.", vmLabels),
              vms))) {
    for (std::size_t i = 0; i < nOutcomes; ++i) vms_[i] = &vms->At(i);
  }

  // In the order of OrphanAction; Orphans uses its value as the index and does not test the
  // pointer.
  metrics::LabelSet orphanLabels{{"action"}, {{"reported"}, {"cleared"}, {"spared"}, {"failed"}}};
  metrics::Family<metrics::Counter>* orphans = nullptr;
  if (ok(Take(r.AddCounterFamily("tarvex_orphan_vms_total",
                                 "VMs NetBox places on a hypervisor whose reports no longer list "
                                 "them, by what was done.",
                                 orphanLabels),
              orphans))) {
    for (std::size_t i = 0; i < orphans_.size(); ++i) orphans_[i] = &orphans->At(i);
  }

  // The row order of requests_: NetBoxRequest picks 0 for GET, 1 for PATCH and 2 for POST. POST
  // has to stay last, because without `create` the last row is the one dropped.
  const char* methods[] = {"GET", "PATCH", "POST"};
  const char* answers[] = {"2xx", "3xx", "4xx", "5xx", "transport_error", "timeout"};
  const std::size_t nMethods = create ? requests_.size() : requests_.size() - 1;
  metrics::LabelSet reqLabels{{"method", "status"}, {}};
  for (std::size_t m = 0; m < nMethods; ++m) {
    for (const char* a : answers) reqLabels.values.push_back({methods[m], a});
  }
  metrics::Family<metrics::Counter>* requests = nullptr;
  if (ok(Take(r.AddCounterFamily("tarvex_netbox_requests_total",
                                 "Requests to NetBox, by method and by answer.", reqLabels),
              requests))) {
    for (std::size_t m = 0; m < nMethods; ++m) {
      // The label pairs were added method by method, six answers each, so PATCH with 4xx is series
      // 1 * 6 + 2 = 8. The 6 has to match the length of `answers`.
      for (std::size_t a = 0; a < 6; ++a) requests_[m][a] = &requests->At(m * 6 + a);
    }
  }
  ok(Take(r.AddHistogram("tarvex_netbox_request_duration_seconds",
                         "Time of one request to NetBox, waiting for a connection included.",
                         kSecondBounds),
          requestSeconds_));

  ok(Take(r.AddCounter("tarvex_dump_files_written_total", "Dump files written."), dumpsWritten_));
  ok(Take(r.AddCounter("tarvex_dump_files_failed_total", "Dump files that could not be written."),
          dumpsFailed_));
  ok(Take(r.AddCounter("tarvex_reloads_total", "Reloads that prepared the server anew."),
          reloadsDone_));
  ok(Take(
      r.AddCounter("tarvex_reloads_failed_total", "Reloads that failed and stopped the server."),
      reloadsFailed_));
  ok(Take(r.AddCounter("tarvex_metrics_connections_evicted_total",
                       "Connections to this metrics endpoint closed before a complete request "
                       "to make room for a new one."),
          endpointEvictions_));

  ok(Take(r.AddGauge("tarvex_netbox_check_reachable",
                     "The NetBox check reached the API: 1 yes, 0 no, -1 not checked."),
          reachable_));
  ok(Take(r.AddGauge("tarvex_netbox_check_token_accepted",
                     "The NetBox check's request was let in with the token: 1 yes, 0 no, -1 not "
                     "known."),
          tokenAccepted_));
  metrics::LabelSet fieldLabels{{"field"}, {}};
  for (const char* f : kCustomFields) fieldLabels.values.push_back({f});
  metrics::Family<metrics::Gauge>* fields = nullptr;
  if (ok(Take(r.AddGaugeFamily("tarvex_netbox_check_custom_field",
                               "The custom field exists on NetBox's virtual machines: 1 yes, 0 "
                               "no, -1 not known.",
                               fieldLabels),
              fields))) {
    for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i] = &fields->At(i);
  }
  // Skipped after a failure, since one of these pointers could be null. The value -1 says that no
  // check has run yet, where 0 would report a negative finding.
  if (st) {
    reachable_->Set(-1);
    tokenAccepted_->Set(-1);
    for (auto* f : fields_) f->Set(-1);
  }

  // What is running: tarvex_build_info{version,commit} 1, and the process's own figures.
  auto [info, infoErr] = version::Version();
  metrics::Family<metrics::Gauge>* build = nullptr;
  if (ok(Take(r.AddGaugeFamily("tarvex_build_info", "The running build; the value is always 1.",
                               {{"version", "commit"}, {{info.Short(), info.CommitHash}}}),
              build))) {
    build->At(0).Set(1);
  }
  ok(metrics::RegisterProcessMetrics(r));
  return st;
}

// Counts the request by method and answer and records its duration, the latter even when the
// method has no series, as with a POST while creating is off.
void ServiceMetrics::NetBoxRequest(const netbox::RequestRecord& rec) {
  std::size_t answer = 4;  // transport error
  // A time-out is tested first and wins over any status. Otherwise 200 to 599 map to columns 0 to
  // 3, for example 404 / 100 - 2 = 2, which is 4xx; a status outside that range stays a transport
  // error.
  if (rec.timedOut) {
    answer = 5;
  } else if (rec.status >= 200 && rec.status <= 599) {
    answer = rec.status / 100 - 2;
  }
  if (auto* c = requests_[rec.post ? 2 : rec.patch ? 1 : 0][answer]) c->Inc();
  requestSeconds_->Observe(std::chrono::duration<double>(rec.took).count());
}

// The callbacks keep the function and not a client, so after a reload they read the new one. If
// the second registration fails, the first gauge stays registered.
errors::Status ServiceMetrics::AddClientGauges(
    std::function<std::shared_ptr<netbox::Client>()> client) {
  if (auto st = registry_->AddCallbackGauge("tarvex_netbox_connections_open",
                                            "Connections to NetBox open now.",
                                            [client]() -> std::optional<double> {
                                              // The local pointer keeps this client alive until
                                              // its figure is read, even if a reload swaps it
                                              // meanwhile.
                                              auto c = client();
                                              if (!c) return std::nullopt;
                                              return static_cast<double>(c->ConnectionsOpen());
                                            });
      !st) {
    return st;
  }
  return registry_->AddCallbackGauge("tarvex_netbox_requests_waiting",
                                     "Requests to NetBox waiting for a free connection.",
                                     [client]() -> std::optional<double> {
                                       auto c = client();
                                       if (!c) return std::nullopt;
                                       return static_cast<double>(c->RequestsWaiting());
                                     });
}

errors::Status ServiceMetrics::AddVmFieldCounters() {
  // The first pointer tells whether the family exists: it is set only after a successful
  // registration, so a failed call can be repeated.
  if (vmFields_[0]) return {};
  metrics::LabelSet labels{{"field"}, {}};
  // kVmFields has to follow the order of VmField, whose value VmFieldUpdated uses as the index.
  for (const char* f : nbsync::kVmFields) labels.values.push_back({f});
  auto family = registry_->AddCounterFamily(
      "tarvex_vm_fields_updated_total",
      "NetBox's own fields of VMs (--vm-fields) that NetBox accepted in an update, by field.",
      labels);
  if (!family) return std::unexpected(family.error());
  for (std::size_t i = 0; i < vmFields_.size(); ++i) vmFields_[i] = &(*family)->At(i);
  return {};
}

errors::Status ServiceMetrics::AddHypervisorGauges(
    std::shared_ptr<fleet::HypervisorLiveness> hypervisors) {
  // Serves both families: `vms` selects the VM count, otherwise the report time in seconds since
  // the epoch. Each family calls Read for itself, so the two can differ if a report arrives in
  // between.
  auto read = [hypervisors](bool vms) {
    std::vector<metrics::GaugeSample> out;
    for (auto& r : hypervisors->Read()) {
      const double value = vms ? static_cast<double>(r.vms)
                               : std::chrono::duration<double>(r.at.time_since_epoch()).count();
      out.push_back(metrics::GaugeSample{{std::move(r.hypervisor)}, value});
    }
    return out;
  };
  if (auto st = registry_->AddCallbackGaugeFamily(
          "tarvex_hypervisor_last_report_timestamp_seconds",
          "UNIX time of the last verified report of each hypervisor heard from in the last 7 days.",
          {"hypervisor"}, [read] { return read(false); });
      !st) {
    return st;
  }
  return registry_->AddCallbackGaugeFamily("tarvex_hypervisor_vms",
                                           "VMs in the last verified report of each hypervisor.",
                                           {"hypervisor"}, [read] { return read(true); });
}

errors::Status ServiceMetrics::AddTlsExpiryGauges(
    std::function<std::shared_ptr<const TlsExpiry>()> expiry) {
  using Part = std::vector<metrics::GaugeSample> TlsExpiry::*;
  // Makes the callback for one of TlsExpiry's lists, chosen by pointer to member, so that the
  // three families share one look-up.
  auto reader = [expiry](Part part) {
    return [expiry, part]() -> std::vector<metrics::GaugeSample> {
      // The snapshot is held while its list is copied, so a reload that replaces it cannot free it
      // midway. Without one the family has no samples.
      auto e = expiry();
      if (!e) return {};
      return (*e).*part;
    };
  };
  if (auto st = registry_->AddCallbackGaugeFamily(
          "tarvex_tls_server_certificate_expiry_timestamp_seconds",
          "When each server certificate in use expires, as UNIX time.", {"subject", "serial"},
          reader(&TlsExpiry::serverCertificates));
      !st) {
    return st;
  }
  if (auto st = registry_->AddCallbackGaugeFamily(
          "tarvex_tls_client_ca_expiry_timestamp_seconds",
          "When each certificate of the client CA bundles expires, as UNIX time.",
          {"subject", "serial"}, reader(&TlsExpiry::clientCas));
      !st) {
    return st;
  }
  return registry_->AddCallbackGaugeFamily(
      "tarvex_tls_client_crl_next_update_timestamp_seconds",
      "When each client CRL in use is due to be replaced (its next update), as UNIX time; past "
      "it, the CA's clients are refused.",
      {"issuer", "file"}, reader(&TlsExpiry::clientCrls));
}

}  // namespace service
