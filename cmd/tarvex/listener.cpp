/*
 * Turns a parsed listen URI into a bound, listening acceptor, and duplicates such an acceptor for
 * further contexts. OpenListener checks network and port, settles on one endpoint (wildcard,
 * literal address or resolved name), then opens, configures, binds and listens in that order;
 * errors name the step that failed. ShareListener needs an acceptor that is already open, since it
 * reads the protocol from its local endpoint.
 */
#include "cmd/tarvex/listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "strfmt/strfmt.hpp"

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The URI is held by reference while the lookup suspends, so the caller must keep it alive until
// the coroutine finishes.
asio::awaitable<errors::Result<std::shared_ptr<tcp::acceptor>>> OpenListener(
    asio::any_io_executor ex, const ListenUri& uri) {
  const std::string& network = uri.scheme;
  std::string address = uri.Hostname() + ":" + uri.Port();
  auto fail = [&](const std::string& why, error_code ec = {}) {
    return errors::Fail(strfmt::Sprintf("listen %v %v: %v", network, address, why), ec);
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return errors::Fail(strfmt::Sprintf("listen %v: unknown network %v", network, network));
  }
  unsigned port = 0;
  std::string portText = uri.Port();
  auto [p, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end pointer catches trailing text as in "80x", and the range check what an unsigned still
  // holds: 65535 passes, 65536 does not.
  if (portText.empty() || pec != std::errc{} || p != portText.data() + portText.size() ||
      port > 65535) {
    co_return fail("invalid port");
  }

  std::string host = uri.Hostname();
  // make_address takes IPv6 literals without brackets: "[::1]" becomes "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    if (network == "tcp4") {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    } else {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
      dualStack = network == "tcp";
    }
  } else {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      if (network == "tcp4" && !literal.is_v4()) co_return fail("address is not IPv4");
      if (network == "tcp6" && !literal.is_v6()) co_return fail("address is not IPv6");
      endpoint = tcp::endpoint(literal, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] =
          co_await resolver.async_resolve(host, portText, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return fail("lookup " + host + ": " + rec.message(), rec);
      bool found = false;
      // For "tcp" an IPv4 address is preferred, as most hosts name themselves by one.
      for (int pass = 0; pass < 2 && !found; ++pass) {
        for (const auto& r : results) {
          auto a = r.endpoint().address();
          bool fits = network == "tcp4"   ? a.is_v4()
                      : network == "tcp6" ? a.is_v6()
                                          : (pass == 0 ? a.is_v4() : true);
          if (fits) {
            // It already carries the port, since portText went into the lookup as the service.
            endpoint = r.endpoint();
            found = true;
            break;
          }
        }
      }
      if (!found) co_return fail("no suitable address found");
    }
  }

  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: all IPv4 addresses instead.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    dualStack = false;
    ec.clear();
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) co_return fail("socket: " + ec.message(), ec);
  // Lets a restarted service bind while old connections on the port linger in TIME_WAIT; it has to
  // be set before bind.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // Also has to precede bind. Only "tcp" with an empty host turns IPv6-only off, so that one
  // socket takes IPv4 connections too.
  if (endpoint.address().is_v6()) {
    acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
  }
  acceptor->bind(endpoint, ec);
  if (ec) co_return fail("bind: " + ec.message(), ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("listen: " + ec.message(), ec);
  co_return acceptor;
}

errors::Result<std::shared_ptr<tcp::acceptor>> ShareListener(tcp::acceptor& listener,
                                                             asio::io_context& context) {
  error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return errors::Fail("share listener: " + ec.message(), ec);
  // The copy is a descriptor of its own, so closing either acceptor leaves the other listening;
  // close-on-exec keeps it out of programs started by exec.
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return errors::Fail("share listener: " + ec.message(), ec);
  }
  auto shared = std::make_shared<tcp::acceptor>(context);
  shared->assign(local.protocol(), fd, ec);
  // The acceptor owns the descriptor only once assign succeeds; after a failure it has to be
  // closed here.
  if (ec) {
    ::close(fd);
    return errors::Fail("share listener: " + ec.message(), ec);
  }
  return shared;
}

}  // namespace service
