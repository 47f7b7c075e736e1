// The archive of verified documents (--dump-dir), kept by the program: archiving is not NetBox
// work, and a document that could not be archived goes no further.
#pragma once

#include <string>
#include <vector>

#include "cmd/tarvex/service_metrics.hpp"
#include "errors/error.hpp"
#include "logging/logger.hpp"
#include "tarvex/types.hpp"

namespace service {

// Why an FQDN cannot name the dump directory of the hypervisor `hvName` whose certificate
// carries `certNames`, if it cannot: it must name one directory (not empty, ".", "..", no "/" or
// control character) and be one of `certNames`, or `hvName`, or begin with `hvName` and a ".",
// ASCII letter case aside.
errors::Status CheckFqdnForDump(const std::string& fqdn, const std::string& hvName,
                                const std::vector<std::string>& certNames);

// Archives the document below the dump directory as <dir>/<FQDN>/<epoch>.json; every failure is
// logged here and counted.
errors::Status Dump(logging::Logger& log, ServiceMetrics& counts, const std::string& dumpDir,
                    const tarvex::VmList& list, const std::vector<std::string>& certNames);

}  // namespace service
