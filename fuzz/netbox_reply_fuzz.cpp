// A page of NetBox's virtual-machine search: decoding it and deciding every listed object's
// custom fields never fail unsafely, and the patch that results is valid JSON.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netbox/records.hpp"
#include "strfmt/strfmt.hpp"
#include "sync/reconcile.hpp"
#include "tarvex/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = netbox::DecodeVmResults(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!page) return 0;

  tarvex::Hypervisor hv;
  hv.Name = "hv01";
  hv.Type = "libvirt";
  tarvex::VM vm;
  vm.Name = "web01";
  vm.Title = "Web";
  vm.RuntimeId = 11;
  for (const auto& entry : page->Results) {
    if (!entry) continue;
    auto changes = nbsync::DecideFields(entry->CustomFields, hv, vm);
    for (const auto& change : changes) (void)strfmt::Sprintf("%#v", change.current);
    const std::string body = nbsync::PatchOf(changes).Json();
    boost::system::error_code ec;
    (void)boost::json::parse(body, ec);
    if (ec) std::abort();
  }
  return 0;
}
