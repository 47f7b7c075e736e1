// The records that a test exchanges with the NetBox stand-in: VMs to seed and read back,
// tokens, injected faults and the request log.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netbox_standin {

// The custom fields NetBox has assigned to virtual machines; every VM lists them all, unset
// ones as null. They are text fields.
inline const std::vector<std::string> kCustomFields = {"hv_node", "vm_id", "vm_title", "vm_uuid"};

// The v1 token the stand-in accepts unless told otherwise (40 characters, as NetBox issues).
inline constexpr std::string_view kDefaultToken = "0123456789abcdef0123456789abcdef01234567";

// How a cf_ filter matches a text custom field, after the field's filter logic in NetBox: Loose
// (NetBox's default) a substring of the value, Exact the whole value; both ignore letter case.
enum class FilterLogic { Loose, Exact };

// A choice of a VM's status: the value a write names, the label a read shows beside it.
struct StatusChoice {
  std::string value;
  std::string label;
};
// The status choices of NetBox 3.1 (and up to 4.1), and from 4.2 on, which adds "paused".
// From 3.2 an installation may replace them (FIELD_CHOICES).
inline const std::vector<StatusChoice> kStatusChoices31 = {
    {"offline", "Offline"}, {"active", "Active"}, {"planned", "Planned"},
    {"staged", "Staged"},   {"failed", "Failed"}, {"decommissioning", "Decommissioning"}};
inline const std::vector<StatusChoice> kStatusChoices42 = {
    {"offline", "Offline"}, {"active", "Active"}, {"planned", "Planned"},
    {"staged", "Staged"},   {"failed", "Failed"}, {"decommissioning", "Decommissioning"},
    {"paused", "Paused"}};

struct Vm {
  std::uint64_t id = 0;  // 0: the next free number
  std::string name{};
  std::optional<std::string> display{};  // unset: the name
  boost::json::object customFields{};    // fields left out read back as null
  // NetBox's own fields of the VM. status is a choice's value; vcpus has at most two decimal
  // places (NetBox's decimal 6,2) and reads back as a JSON number; memory is in MB.
  std::string status = "active";
  std::optional<double> vcpus{};
  std::optional<std::int64_t> memory{};
  boost::json::object extra{};  // further keys of the object; they win over the usual ones
  std::uint64_t cluster = 0;    // the id of its cluster; 0: none (a seeded VM)
};

// A cluster of virtualization hosts; names are unique.
struct Cluster {
  std::uint64_t id = 0;  // 0: the next free number
  std::string name{};
};

// A DCIM device, such as a hypervisor, and the cluster it belongs to, if any. Names need not be
// unique (NetBox keeps them unique per site and tenant).
struct Device {
  std::uint64_t id = 0;  // 0: the next free number
  std::string name{};
  std::optional<std::uint64_t> cluster{};
};

struct Token {
  std::string value{};  // what follows the keyword: 40 characters (v1) or "nbt_<key>.<secret>" (v2)
  bool writable = true;
};

struct Header {
  std::string name{};
  std::string value{};
};

// A deviation from the normal reply, for the requests it matches.
struct Fault {
  enum class Kind {
    Reply,     // this status, body and content type instead of the API's reply
    Drop,      // close the connection without a reply
    Reset,     // abort the connection (TCP RST) without a reply
    Truncate,  // the API's reply, cut off halfway through its body, then close
    Hang,      // never reply; close when the client gives up or the stand-in stops
    Delay,     // the API's reply, `delay` later than others (the request takes effect at once)
  };
  Kind kind = Kind::Reply;
  unsigned status = 500;
  std::string body{};
  std::string contentType = "application/json";
  std::string method{};                // only requests with this method; empty: every request
  std::string target{};                // only requests whose target contains this; empty: any
  std::chrono::milliseconds delay{0};  // Delay: how much later
  std::optional<std::size_t> times{};  // only the next N matching requests; unset: until cleared
  double share = 1.0;                  // the part of matching requests it hits, drawn at random

  static Fault Reply(unsigned status, std::string body,
                     std::string contentType = "application/json");
  static Fault Drop() { return {.kind = Kind::Drop}; }
  static Fault Reset() { return {.kind = Kind::Reset}; }
  static Fault Truncate() { return {.kind = Kind::Truncate}; }
  static Fault Hang() { return {.kind = Kind::Hang}; }
  static Fault Delay(std::chrono::milliseconds d) { return {.kind = Kind::Delay, .delay = d}; }
  Fault OnlyFor(std::string m) const;
  Fault OnlyForTarget(std::string part) const;
  Fault Times(std::size_t n) const;
  Fault Sometimes(double share) const;
};

struct LoggedRequest {
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string method{};
  std::string target{};
  std::vector<Header> headers{};
  std::string body{};
  std::chrono::system_clock::time_point time{};  // when the request was read in full
  unsigned status = 0;                           // the reply's status; 0 when none was sent
  std::string serverName{};  // the TLS server name (SNI) the client sent; empty: none, or HTTP

  // The first header of this name (ignoring letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The requests read in full, by kind, kept even without a log. A search is a GET of the VM
// list: "contains" when it has a name__ic filter, else "exact" when it has a name filter, else
// "custom field" when it has a cf_ filter NetBox applies, else "other". Empty values filter
// nothing and do not count, nor do blank ones of name__ic.
struct RequestCounts {
  std::size_t searchesContains = 0;
  std::size_t searchesExact = 0;
  std::size_t searchesOther = 0;
  std::size_t searchesCustomField = 0;
  std::size_t patches = 0;             // PATCH of any target
  std::size_t posts = 0;               // POST of any target
  std::size_t createdObjects = 0;      // VMs made by POSTs of the VM list (not requests)
  std::size_t bulkPatchedObjects = 0;  // VMs updated by PATCHes of the VM list (not requests)
  std::size_t other = 0;
  // GETs of the VM list that leave each VM's config context out (exclude=config_context), of
  // any kind above.
  std::size_t withoutConfigContext = 0;

  bool operator==(const RequestCounts&) const = default;
};

}  // namespace netbox_standin
