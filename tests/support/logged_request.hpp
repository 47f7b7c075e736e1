// A request as the stand-in and the recording proxy keep it in their logs.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "support/netbox_standin_types.hpp"

namespace netbox_standin {

// The entry for `req`, read in full now on connection `connection`; its status is set once a
// reply goes out.
inline LoggedRequest LogEntryOf(
    std::uint64_t connection,
    const boost::beast::http::request<boost::beast::http::string_body>& req,
    std::string serverName) {
  LoggedRequest entry{.connection = connection,
                      .method = std::string(req.method_string()),
                      .target = std::string(req.target()),
                      .headers = {},
                      .body = req.body(),
                      .time = std::chrono::system_clock::now(),
                      .status = 0,
                      .serverName = std::move(serverName)};
  for (const auto& field : req) {
    entry.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return entry;
}

}  // namespace netbox_standin
