// A NetBox stand-in: a real HTTP/1.1 server on loopback that speaks the part of NetBox's REST
// API that tarvex uses (token check, the paged VM search by name and custom field, PATCH of
// custom fields of one VM or of a list of them), with knobs for latency and faults and a log of
// what it was sent. It runs its own threads; every member is safe to call from any thread while
// it runs, and no call waits without a bound.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "support/netbox_standin_types.hpp"

namespace netbox_standin {

// The longest request line gunicorn, NetBox's usual server, accepts by default.
inline constexpr std::size_t kMaxRequestLine = 4094;

struct Options {
  std::string host = "127.0.0.1";  // must be a loopback address ("localhost" means 127.0.0.1)
  std::uint16_t port = 0;          // 0: a free port
  std::vector<Token> tokens = {Token{std::string(kDefaultToken)}};
  std::size_t pageSize = 50;
  std::size_t maxPageSize = 1000;
  std::size_t maxBodyBytes = 4 << 20;  // larger request bodies get 413
  unsigned threads = 1;
  bool keepLog = true;  // false: count requests but keep no log (long benchmark runs)
  // Serve HTTPS with this identity instead of plain HTTP; links in replies then say "https".
  struct Tls {
    std::string certChainPem;  // the leaf first, then any intermediates
    std::string keyPem;
  };
  std::optional<Tls> tls{};
};

class Server {
 public:
  // Listens and starts serving; throws std::system_error when it cannot listen.
  explicit Server(Options options = {});
  // The same, with the failure as a value.
  static errors::Result<std::unique_ptr<Server>> Start(Options options = {});
  // Stops: open connections are closed, requests in progress get no reply.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  std::string Origin() const;                 // "http://127.0.0.1:PORT" ("https" with TLS)
  std::string BaseUrl() const;                // "http://127.0.0.1:PORT/api/"
  std::string VmUrl(std::uint64_t id) const;  // the object URL the API gives the VM

  // VMs. AddVm replaces a VM of the same id; it returns the id.
  std::uint64_t AddVm(Vm vm);
  std::optional<Vm> GetVm(std::uint64_t id) const;
  std::vector<Vm> Vms() const;  // by id
  bool RemoveVm(std::uint64_t id);
  // Clusters and devices (a hypervisor's device names its cluster, if it has one); each returns
  // the id.
  std::uint64_t AddCluster(std::string name);
  std::uint64_t AddDevice(Device device);

  // Knobs; each takes effect from the next request on.
  void SetTokens(std::vector<Token> tokens);
  void SetPageSize(std::size_t pageSize);
  void SetLatency(
      std::chrono::milliseconds latency);  // before every reply, without blocking others
  // "scheme://host[:port]" for every absolute link (next, previous, url), as a proxy that is set
  // up wrongly makes NetBox send; empty: built from the request's Host header.
  void SetAdvertisedOrigin(std::string origin);
  void SetCloseAfterReply(bool close);  // "Connection: close" on every reply
  // A connection left idle after a reply this long is closed, as gunicorn's keep-alive (2 s)
  // does; 0: after 120 s.
  void SetKeepAlive(std::chrono::milliseconds idle);
  void SetChunked(std::size_t chunkBytes);  // bodies in chunks of this size; 0: Content-Length
  // Whether the exact name filter (name=) ignores ASCII letter case (the default) or compares
  // bytes; NetBox releases and database collations differ on it.
  void SetExactNameFolding(bool fold);
  // How cf_ filters of this custom field match (the field's filter logic); Loose unless set.
  void SetCustomFieldFilterLogic(std::string_view field, FilterLogic logic);
  // Custom fields of VMs beyond kCustomFields, as an administrator defines or deletes them, and
  // a field's validation regex (matched at the start of a text value; empty: none).
  void AddCustomField(std::string field);
  void RemoveCustomField(std::string_view field);
  void SetCustomFieldRegex(std::string_view field, std::string regex);
  // A request line (method, target and version with the blanks between, without CRLF) longer
  // than this gets 400 with a plain-text reason, and the connection closes, as gunicorn does;
  // such requests are neither counted nor logged. 0: no limit. Default kMaxRequestLine.
  void SetMaxRequestLine(std::size_t bytes);
  // The status choices of VMs (NetBox 4.2+ unless set; kStatusChoices31 for 3.1, or an
  // installation's own list).
  void SetStatusChoices(std::vector<StatusChoice> choices);
  // Faults are tried in the order they were added; the first that matches a request applies.
  void AddFault(Fault fault);
  void ClearFaults();
  // Called for every request once it is read, on a server thread, outside any lock.
  void OnRequest(std::function<void(const LoggedRequest&)> callback);

  // A request of the test's own with the first token, answered as any other but neither
  // logged, counted nor delayed, and passed by no fault: the reply's status and body.
  std::pair<unsigned, std::string> Direct(std::string method, std::string target,
                                          std::string body = {});

  // What happened.
  std::vector<LoggedRequest> Log() const;
  void ClearLog();
  std::size_t Connections() const;      // TCP connections accepted (with TLS: before the handshake)
  std::size_t Requests() const;         // requests read in full
  std::size_t PeakConcurrency() const;  // most requests in progress at one time
  RequestCounts Counts() const;         // Requests() by kind
  // Waits until Requests() reaches n; false when timeout passed first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving now; the destructor does the same.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace netbox_standin
