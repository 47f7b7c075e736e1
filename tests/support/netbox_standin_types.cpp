/*
 * Builds the faults a test injects and looks up headers in a logged request. The four narrowing
 * calls each change one field of a copy and leave the original alone, so they chain in any order
 * and one base fault can serve several cases.
 */
#include "support/netbox_standin_types.hpp"

#include "support/netbox_standin_api.hpp"

namespace netbox_standin {

Fault Fault::Reply(unsigned status, std::string body, std::string contentType) {
  return {.kind = Kind::Reply,
          .status = status,
          .body = std::move(body),
          .contentType = std::move(contentType)};
}

Fault Fault::OnlyFor(std::string m) const {
  Fault f = *this;
  f.method = std::move(m);
  return f;
}

Fault Fault::OnlyForTarget(std::string part) const {
  Fault f = *this;
  f.target = std::move(part);
  return f;
}

Fault Fault::Times(std::size_t n) const {
  Fault f = *this;
  f.times = n;
  return f;
}

Fault Fault::Sometimes(double s) const {
  Fault f = *this;
  f.share = s;
  return f;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  return FindHeader(headers, name);
}

}  // namespace netbox_standin
