// NetBox's REST API over the stand-in's VMs, as a pure function from request to reply: routing
// with NetBox's trailing-slash rules, token checks, the paged search with its absolute links,
// PATCH of one VM or of the list (all or nothing) with NetBox's error bodies. No I/O and no
// locking: the server holds one lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/netbox_standin_query.hpp"
#include "support/netbox_standin_store.hpp"
#include "support/netbox_standin_types.hpp"

namespace netbox_standin {

struct ApiRequest {
  std::string method{};
  std::string target{};
  std::vector<Header> headers{};
  std::string body{};
};

struct ApiReply {
  unsigned status = 200;
  std::string contentType{};
  std::vector<Header> headers{};  // besides Content-Type
  std::string body{};
  std::size_t bulkPatched = 0;  // the VMs a PATCH of the list updated, for the counts
  std::size_t created = 0;      // the VMs a POST of the list made, for the counts
};

struct ApiSettings {
  std::vector<Token> tokens = {Token{std::string(kDefaultToken)}};
  std::size_t pageSize = 50;       // the page size when a search names none or a bad one
  std::size_t maxPageSize = 1000;  // the cap on a search's limit
  // "scheme://host[:port]" for the absolute links in replies; empty: from the request's Host.
  std::string advertisedOrigin{};
  bool https = false;  // the scheme of links when no X-Forwarded-Proto names one
};

class Api {
 public:
  explicit Api(ApiSettings settings = {});

  ApiSettings& settings() { return settings_; }
  Store& store() { return store_; }
  const Store& store() const { return store_; }

  // localHost ("host:port") stands in for a request without a Host header.
  ApiReply Handle(const ApiRequest& req, std::string_view localHost);

 private:
  ApiReply Route(const ApiRequest& req, std::string_view localHost);
  // The 403 reply for a request whose credentials do not pass, if they do not.
  std::optional<ApiReply> Authenticate(const ApiRequest& req, bool write) const;
  // Whether the request's token may write (after Authenticate let it pass).
  bool MayWrite(const ApiRequest& req) const;
  // `context`: whether the objects of the reply show their config context.
  ApiReply Search(std::string_view path, const QueryParams& params, const std::string& origin,
                  bool context);
  ApiReply Patch(const ApiRequest& req, std::uint64_t id, const std::string& origin, bool context);
  ApiReply PatchList(const ApiRequest& req, const std::string& origin, bool context);
  // POST of the VM list: one VM (an object) or several (a list, all or nothing).
  ApiReply Create(const ApiRequest& req, const std::string& origin, bool context);
  // GET of the cluster or device list by name=, every match on one page.
  ApiReply ListByName(std::string_view path, const QueryParams& params, const std::string& origin,
                      bool context) const;
  std::string Origin(const ApiRequest& req, std::string_view localHost) const;
  std::string NewRequestId();

  ApiSettings settings_;
  Store store_;
  std::mt19937_64 rng_;
};

// The filters of a search's query as NetBox reads them: every value stripped of white space,
// empty ones left out, blank ones left out of name__ic but kept (matching nothing) by name and
// cf_ filters; of each cf_<field> the last value, for the fields the store knows, and
// none with a lookup suffix (cf_<field>__ic and the like are ignored).
SearchFilter ReadSearchFilter(const QueryParams& params, const Store& store);

// Whether a request's query leaves each VM's config context out, as NetBox reads it: the LAST
// value of "exclude" contains "config_context" (a substring, case-sensitive).
bool ExcludesConfigContext(const QueryParams& params);

// The first header of this name, ignoring letter case.
std::optional<std::string> FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace netbox_standin
