#pragma once

#include <optional>

#include "errors/error.hpp"

namespace service {

struct NotifyResult {
  bool sent = false;
  std::optional<errors::Error> err;
};

// Sends one state text ("READY=1", ...) to the service manager through $NOTIFY_SOCKET; with the
// variable unset or empty nothing is sent and nothing fails. The variable stays set.
NotifyResult Notify(const char* state);

}  // namespace service
