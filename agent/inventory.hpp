// Where the agent's inventory document comes from: a JSON file (or standard input), or libvirt;
// and the local host's names for the hypervisor record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "errors/error.hpp"
#include "tarvex/types.hpp"

namespace agent {

// Documents larger than this are refused before they are read whole; the service refuses them
// too.
inline constexpr std::size_t kMaxDocumentSize = std::size_t{256} << 20;

// Reads and decodes a document from `path` ("-": standard input). A malformed document fails
// with the decoder's error; the JSON literal null is refused as well.
errors::Result<tarvex::VmList> ReadDocument(const std::string& path);

struct HostNames {
  std::string name;  // the kernel's host name, lower-cased
  std::string fqdn;  // the resolver's canonical name for it, lower-cased; the name if none
};
errors::Result<HostNames> LocalHostNames();

// Test seams for the libvirt walk.
struct LibvirtHooks {
  // Called after the domains were listed and before any of them is read, e.g. to make one
  // vanish.
  std::function<void()> afterList;
};

// One record per domain of the libvirt connection at `uri` (opened read-only): name, UUID,
// title and description (absent when the domain has none), runtime id (absent when inactive)
// and the XML description as dom_spec. The hypervisor record gets the type "libvirt" and the
// hypervisor's version; its name and FQDN are left to the caller. A domain that vanishes during
// the walk is left out.
errors::Result<tarvex::VmList> FromLibvirt(const std::string& uri);

// The same walk on a connection that is already open (a virConnectPtr).
errors::Result<tarvex::VmList> WalkDomains(void* conn, const std::string& uri,
                                           const LibvirtHooks& hooks = {});

}  // namespace agent
