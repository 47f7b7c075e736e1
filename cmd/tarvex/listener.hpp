#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "cmd/tarvex/listen_uri.hpp"
#include "errors/error.hpp"

namespace service {

// Opens a listening socket for the URI: "tcp" listens on IPv4 and IPv6 (all addresses when the
// host is empty), "tcp4" on IPv4 only, "tcp6" on IPv6 only; a host name listens on its first
// address of a fitting family.
boost::asio::awaitable<errors::Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>>>
OpenListener(boost::asio::any_io_executor ex, const ListenUri& uri);

// Another acceptor on the same listening socket (a duplicate of its descriptor), for another
// context: each connection is taken by one of them, whichever asks first.
errors::Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> ShareListener(
    boost::asio::ip::tcp::acceptor& listener, boost::asio::io_context& context);

}  // namespace service
