// The service object. Connection tasks and VM tasks share it; what a reload replaces (the
// NetBox client) is swapped whole, and work in flight keeps the instance it started with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "cmd/tarvex/args.hpp"
#include "errors/error.hpp"
#include "logging/logger.hpp"
#include "netbox/client.hpp"
#include "tarvex/types.hpp"

namespace service {

// What reconciling one VM did: whether a PATCH was sent, and the error of a request that could
// not be carried out.
struct UpdateVmResult {
  bool modified = false;
  std::optional<errors::Error> err;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Args args, std::shared_ptr<logging::Logger> log)
      : args(std::move(args)), log(std::move(log)) {}

  Args args;
  std::shared_ptr<logging::Logger> log;

  // The NetBox client requests go through at this moment.
  std::shared_ptr<netbox::Client> client() const {
    std::lock_guard lock(clientMu_);
    return client_;
  }
  void setClient(std::shared_ptr<netbox::Client> c) {
    std::lock_guard lock(clientMu_);
    client_ = std::move(c);
  }

  // Finds the VM in NetBox and patches the custom fields that differ.
  boost::asio::awaitable<UpdateVmResult> updateVm(const tarvex::Hypervisor& hv,
                                                  const tarvex::VM& vm);

  // Dumps the document (when a dump directory is set), then reconciles every VM at once and
  // gathers their errors in the order the failing tasks finished.
  boost::asio::awaitable<std::optional<errors::Error>> updateVms(
      std::shared_ptr<const tarvex::VmList> list);

 private:
  mutable std::mutex clientMu_;
  std::shared_ptr<netbox::Client> client_;
};

// The NetBox client made from the options: base URL, token, pool and time limit.
errors::Result<std::shared_ptr<netbox::Client>> NewDcimClient(const Args& args,
                                                              boost::asio::any_io_executor ex);

// The file a document of this hypervisor dumped now would be written to, or why its FQDN
// cannot name a directory.
errors::Status CheckFqdnForDump(const std::string& fqdn);

}  // namespace service
