/*
 * Builds the inventory from libvirt by listing the domains once and then querying them one at a
 * time. FromLibvirt opens and owns the connection, while WalkDomains only borrows it, so a caller
 * can pass in its own. Domains can disappear during the walk, so failed queries are sorted into
 * "gone", which skips the domain, and real failures, which end the walk without a partial list.
 * That sorting relies on libvirt's last error, which must be read before another libvirt call
 * replaces it.
 */
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/inventory.hpp"

namespace agent {

namespace {

// libvirt prints every error on standard error by default; the agent reports its own.
void Quiet(void*, virErrorPtr) {}

std::string LastError() {
  const char* msg = virGetLastErrorMessage();
  return msg ? msg : "unknown libvirt error";
}

bool Vanished() {
  int code = virGetLastErrorCode();
  return code == VIR_ERR_NO_DOMAIN;
}

struct ConnCloser {
  void operator()(virConnectPtr c) const { virConnectClose(c); }
};
struct DomainFree {
  void operator()(virDomainPtr d) const { virDomainFree(d); }
};
// libvirt hands over XML and metadata texts as malloc'ed memory that the caller must release with
// free, not delete.
struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using DomainPtr = std::unique_ptr<virDomain, DomainFree>;
using CText = std::unique_ptr<char, CFree>;

// Ok also covers a text that does not exist; the output then stays unset.
enum class Read { Ok, Vanished, Failed };

// A metadata text: absent when the domain has none.
Read Metadata(virDomainPtr dom, int type, std::optional<std::string>& out) {
  CText text(virDomainGetMetadata(dom, type, nullptr, VIR_DOMAIN_AFFECT_CURRENT));
  if (text) {
    out = std::string(text.get());
    return Read::Ok;
  }
  // A null text has three meanings, and only the error code separates them: no such metadata,
  // domain gone, or a real failure.
  if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN_METADATA) return Read::Ok;
  return Vanished() ? Read::Vanished : Read::Failed;
}

void SilenceLibvirt() {
  static std::once_flag quiet;
  // The handler is global to the process, so it is installed once, however many walks run. Both
  // entry points ask for it, since WalkDomains can be called without FromLibvirt.
  std::call_once(quiet, [] { virSetErrorFunc(nullptr, Quiet); });
}

}  // namespace

errors::Result<tarvex::VmList> FromLibvirt(const std::string& uri) {
  SilenceLibvirt();
  std::unique_ptr<virConnect, ConnCloser> conn(virConnectOpenReadOnly(uri.c_str()));
  if (!conn) return errors::Fail("libvirt: cannot connect to '" + uri + "': " + LastError());
  // The result holds copies of the texts, so it stays valid when the connection closes on return.
  return WalkDomains(conn.get(), uri);
}

errors::Result<tarvex::VmList> WalkDomains(void* connection, const std::string& uri,
                                           const LibvirtHooks& hooks) {
  SilenceLibvirt();
  auto* conn = static_cast<virConnectPtr>(connection);
  tarvex::VmList list;
  list.HV.Type = tarvex::HvTypeLibvirt;
  list.VMsNull = false;
  unsigned long version = 0;
  if (virConnectGetVersion(conn, &version) != 0) {
    return errors::Fail("libvirt: hypervisor version of '" + uri + "': " + LastError());
  }
  // unsigned long can be wider than 32 bits; a larger value is capped at UINT32_MAX instead of
  // wrapping to a small, plausible one.
  list.HV.Version = static_cast<std::uint32_t>(std::min<unsigned long>(version, UINT32_MAX));

  virDomainPtr* raw = nullptr;
  int count = virConnectListAllDomains(conn, &raw, 0);
  if (count < 0)
    return errors::Fail("libvirt: listing the domains of '" + uri + "': " + LastError());
  // Each domain handle gets an owner, so an early return or a skipped domain releases it. The
  // array is separate memory and is freed by itself.
  std::vector<DomainPtr> domains;
  for (int i = 0; i < count; ++i) domains.emplace_back(raw[i]);
  std::free(raw);

  if (hooks.afterList) hooks.afterList();

  for (const DomainPtr& dom : domains) {
    const char* name = virDomainGetName(dom.get());
    tarvex::VM vm;
    vm.Name = name ? name : "";
    // Reads the last libvirt error at the moment it is called, so call it directly after the
    // failing query.
    auto fail = [&](const std::string& what) {
      return errors::Fail("libvirt: domain '" + vm.Name + "': " + what + ": " + LastError());
    };

    unsigned char uuid[VIR_UUID_BUFLEN];
    if (virDomainGetUUID(dom.get(), uuid) != 0) return fail("UUID");
    std::copy(uuid, uuid + 16, vm.UUID.bytes.begin());

    // The XML description is read first: it asks the driver, so a vanished domain shows here.
    CText xml(virDomainGetXMLDesc(dom.get(), 0));
    if (!xml) {
      if (Vanished()) continue;
      return fail("XML description");
    }
    vm.DomSpec = std::string(xml.get());

    Read title = Metadata(dom.get(), VIR_DOMAIN_METADATA_TITLE, vm.Title);
    // A title that is not Ok is passed on as the result for the description, so the two checks
    // below cover both texts and the error behind the title is not overwritten by a second query.
    Read desc =
        title == Read::Ok ? Metadata(dom.get(), VIR_DOMAIN_METADATA_DESCRIPTION, vm.Desc) : title;
    if (desc == Read::Vanished) continue;
    if (desc == Read::Failed) return fail("metadata");

    int active = virDomainIsActive(dom.get());
    if (active < 0) {
      if (Vanished()) continue;
      return fail("state");
    }
    if (active == 1) {
      unsigned int id = virDomainGetID(dom.get());
      // The domain can stop between the two calls, and libvirt then returns -1 as the id. The
      // record is kept without a runtime id.
      if (id != static_cast<unsigned int>(-1)) vm.RuntimeId = id;
    }
    std::string key = vm.Name;
    list.VMs[key] = std::move(vm);
  }
  return list;
}

}  // namespace agent
