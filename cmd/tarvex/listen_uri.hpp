// The listen URI: its scheme names the network ("tcp", "tcp4", "tcp6") and its authority the
// address to listen on.
#pragma once

#include <string>

#include "errors/error.hpp"

namespace service {

struct ListenUri {
  std::string scheme;
  std::string host;  // the host part as written: host and port, IPv6 literals in brackets
  // The host without its port and user information; IPv6 literals keep their brackets.
  std::string Hostname() const;
  // The port digits, empty when the host part has none.
  std::string Port() const;
};

// Splits a URI into scheme and host part; errors name what is malformed.
errors::Result<ListenUri> ParseListenUri(const std::string& text);

// True when the host part ends with ":" and digits.
bool HasPort(const std::string& hostPart);

}  // namespace service
