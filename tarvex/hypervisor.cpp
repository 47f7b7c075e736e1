/*
 * Converts IP addresses between text and 16 bytes and reads the local host name. ParseIP and
 * IPString share one layout: IPv4 fills the last four bytes, behind ten zero bytes and two of
 * 0xFF.
 */
#include <arpa/inet.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "tarvex/types.hpp"

namespace tarvex {

std::optional<IP> ParseIP(std::string_view text) {
  // The length limit leaves a zero byte at the end of buf, which inet_pton needs as terminator.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    ip[10] = 0xFF;
    ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.data()) == 1) return ip;
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(ip.begin(), ip.begin() + 12, mapped)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

errors::Result<std::string> GetFqdn() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::unexpected(errors::FromErrno(errno, "uname"));
  std::string name = u.nodename;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace tarvex
