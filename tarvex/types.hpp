// The inventory document an agent sends: one hypervisor and its virtual machines.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "tarvex/uuid.hpp"

namespace tarvex {

// The kind of hypervisor; it decides how a VM's vm_id is derived in NetBox. Other values are
// carried and archived as they are.
using hvType = std::string;
inline const hvType HvTypeHV = "hv";            // vm_id is the VM's UUID
inline const hvType HvTypeLibvirt = "libvirt";  // vm_id is the VM's runtime id

// An IP address in its 16-byte form (IPv4 as IPv4-mapped IPv6).
using IP = std::array<std::uint8_t, 16>;

// A literal IPv4 or IPv6 address; anything else (a host name, a zone suffix) gives none.
std::optional<IP> ParseIP(std::string_view text);
std::string IPString(const IP& ip);

struct Hypervisor {
  std::string Name;
  std::string FQDN;
  std::uint32_t Version = 0;
  hvType Type;

  // The address of the peer that delivered the document; never part of its JSON form.
  void SetIP(std::optional<IP> address) { ip = address; }
  const std::optional<IP>& GetIP() const { return ip; }

 private:
  std::optional<IP> ip;
};

struct VM {
  std::string Name;
  std::optional<std::string> Title;
  Uuid UUID;
  std::optional<std::uint64_t> RuntimeId;
  std::optional<std::string> Desc;
  std::optional<std::string> DomSpec;  // raw bytes
};

struct VmList {
  std::string Version;
  Hypervisor HV;
  // Keyed by VM name; a member that was JSON null is an absent record.
  std::map<std::string, std::optional<VM>> VMs;
  // True while "vms" was absent or null: with no entries it is then written as null rather
  // than {}, so a document survives decoding and encoding unchanged.
  bool VMsNull = true;
};

// The local host name as the kernel reports it, lower-cased.
errors::Result<std::string> GetFqdn();

}  // namespace tarvex
