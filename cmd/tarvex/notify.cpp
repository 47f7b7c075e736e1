/*
 * Maps sd_notify's return value: positive means sent, zero no socket configured, negative a
 * negated errno.
 */
#include "cmd/tarvex/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cerrno>

namespace service {

NotifyResult Notify(const char* state) {
  int rc = sd_notify(0, state);
  if (rc > 0) return {true, std::nullopt};
  if (rc == 0) return {false, std::nullopt};
  return {false, errors::FromErrno(-rc, "sd_notify")};
}

}  // namespace service
