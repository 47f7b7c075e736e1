#include "metrics/address.hpp"

#include <charconv>
#include <string_view>

#include "strfmt/strfmt.hpp"

namespace metrics {

errors::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  auto fail = [&](const char* why) {
    return errors::Fail(strfmt::Sprintf("metrics address %q: %v", text, why));
  };
  constexpr std::string_view kScheme = "tcp://";
  if (!text.starts_with(kScheme)) return fail("it must start with tcp://");
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return fail("only a host and a port may follow tcp://");
  }

  ListenAddress out;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address lacks its closing ']'");
    out.host = std::string(rest.substr(1, close - 1));
    if (out.host.empty()) return fail("the brackets hold no address");
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return fail("a port is required");
    port = rest.substr(1);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("a port is required");
    out.host = std::string(rest.substr(0, colon));
    // The split is at the last colon, so a bare "::1:9090" arrives here as host "::1" and its
    // colons give it away.
    if (out.host.find_first_of(":[]") != std::string::npos) {
      return fail("an IPv6 address must be written in brackets");
    }
    port = rest.substr(colon + 1);
  }

  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // A number that stops early, such as "80x", fails the end check; 65536 fits in unsigned, so the
  // range test must come before the narrowing cast.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return fail("the port must be a number from 0 to 65535");
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace metrics
