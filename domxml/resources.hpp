// A VM's vCPUs and memory as libvirt's domain XML (a libvirt VM's dom_spec) states them, in the
// units NetBox keeps them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.hpp"

namespace domxml {

// NetBox's ranges: vcpus is a decimal of four integer digits (up to 9999.99), memory a
// PositiveIntegerField of MiB (its "MB").
inline constexpr std::uint64_t kMaxVcpus = 9999;
inline constexpr std::uint64_t kMaxMemoryMiB = 2147483647;

// The longest domain XML read. libvirt's own for a VM with dozens of disks and interfaces is
// tens of KiB; the parser may take some 17 times the text on hostile input, so this bounds what
// one VM's decoding can cost to about 17 MiB.
inline constexpr std::size_t kMaxDomainXmlBytes = 1 << 20;

// One value of the document: none when its element is missing, else the value or what is wrong
// with it, worded for a warning (it names the element and quotes at most a few bytes of it).
template <class T>
using Field = std::optional<errors::Result<T>>;

struct Resources {
  // <vcpu>: its current attribute when present, else its content (the maximum).
  Field<std::uint32_t> Vcpus;
  // <currentMemory> when present, else <memory>, in MiB rounded down.
  Field<std::uint32_t> MemoryMiB;

  friend bool operator==(const Resources&, const Resources&) = default;
};

// Reads the vCPUs and memory of a domain XML. Fails as a whole only when the text is not XML
// (one root element, well-formed as far as pugixml checks) or its root is not <domain>; a
// bad value fails its own field and leaves the other one. Values are read as libvirt writes
// them: ASCII digits, no sign, no blanks; units as libvirt's parser takes them. No DTD is read
// and no entity is expanded but XML's five and character references; time and memory are
// linear in the size of the text. A text longer than maxBytes is not read at all (an error).
errors::Result<Resources> DecodeResources(std::string_view xml,
                                          std::size_t maxBytes = kMaxDomainXmlBytes);

}  // namespace domxml
