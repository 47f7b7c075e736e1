/*
 * Tells whether a report must leave a VM's hv_node alone, ruling cases out in turn: the report's
 * type and running state, then a missing or non-text field, last a blank or matching owner.
 */
#include "fleet/ownership.hpp"

#include <algorithm>

#include "netbox/url.hpp"

namespace fleet {

namespace {

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Only A to Z fold; bytes above 127 compare as they are.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool OwnedElsewhere(const std::optional<boost::json::object>& customFields,
                    const tarvex::Hypervisor& hv, const tarvex::VM& vm) {
  if (hv.Type != tarvex::HvTypeLibvirt || vm.RuntimeId) return false;
  if (!customFields) return false;
  const auto* node = customFields->if_contains("hv_node");
  if (!node || !node->is_string()) return false;
  const std::string_view owner(node->get_string().data(), node->get_string().size());
  return !netbox::BlankFilterValue(owner) && !EqualIgnoringAsciiCase(owner, hv.Name);
}

}  // namespace fleet
