// The archive of verified documents (--dump-dir): each one written whole below the hypervisor's
// own directory, before any of its VMs is reconciled.
#include "cmd/tarvex/dump.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "paths/paths.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/vmlist_json.hpp"

namespace service {

namespace {

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

errors::Status CheckFqdnForDump(const std::string& fqdn, const std::string& hvName,
                                const std::vector<std::string>& certNames) {
  // The FQDN comes from the agent's document: it must name exactly one directory inside the
  // dump directory and nothing else, and no control character may reach a file name.
  const bool control = std::any_of(fqdn.begin(), fqdn.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (fqdn.empty() || fqdn == "." || fqdn == ".." || fqdn.find('/') != std::string::npos ||
      control) {
    return errors::Fail(strfmt::Sprintf("FQDN %q cannot name a dump directory", fqdn));
  }
  // And it must be the hypervisor's own, so that no certificate writes into another's directory:
  // a name its certificate carries, or its verified name with or without a domain. Letter case
  // aside, as host names go; a variant in case still begins with this hypervisor's name, so even
  // a file system that folds case joins it with no other hypervisor's directory.
  // The name itself may hold dots (a uname like "hv1.dc1"): its domain follows the whole name.
  const std::string_view head = std::string_view(fqdn).substr(0, hvName.size());
  bool own = !hvName.empty() && EqualAsciiFold(head, hvName) &&
             (fqdn.size() == hvName.size() || fqdn[hvName.size()] == '.');
  for (const auto& name : certNames) own = own || (!name.empty() && EqualAsciiFold(fqdn, name));
  if (!own) {
    return errors::Fail(strfmt::Sprintf(
        "the certificate of hypervisor %q does not speak for FQDN %q", hvName, fqdn));
  }
  return {};
}

namespace {

constexpr mode_t kDumpDirMode = 0700;
constexpr mode_t kDumpFileMode = 0600;
// Names for the documents of one hypervisor within one second: <epoch>.json, then
// <epoch>-1.json up to <epoch>-999.json.
constexpr std::size_t kDumpNamesPerSecond = 1000;

}  // namespace

errors::Status Dump(logging::Logger& log, ServiceMetrics& counts, const std::string& dumpDir,
                    const tarvex::VmList& list, const std::vector<std::string>& certNames) {
  const auto& hv = list.HV;
  if (auto st = paths::MakeDirAll(dumpDir, kDumpDirMode); !st) {
    counts.Dump(false);
    log.Err("cmd.tarvex.Server.updateVMs: Received error creating root dump dir '%s': %v", dumpDir,
            st.error());
    return st;
  }
  if (auto st = CheckFqdnForDump(hv.FQDN, hv.Name, certNames); !st) {
    counts.Dump(false);
    std::string shown = dumpDir + (dumpDir.ends_with('/') ? "" : "/") + hv.FQDN;
    log.Err("cmd.tarvex.Server.updateVMs: Received error creating dump dir '%s': %v", shown,
            st.error());
    return st;
  }
  const std::string hvDir = paths::Clean(dumpDir + "/" + hv.FQDN);
  log.Debug(
      "cmd.tarvex.Server.updateVMs: Dumping enabled; dumping VMs for hypervisor '%s' at '%s'.",
      hv.FQDN, hvDir);
  if (auto st = paths::MakeDirAll(hvDir, kDumpDirMode); !st) {
    counts.Dump(false);
    log.Err("cmd.tarvex.Server.updateVMs: Received error creating dump dir '%s': %v", hvDir,
            st.error());
    return st;
  }
  const std::string json = tarvex::EncodeVmList(list);
  const auto epoch = std::time(nullptr);
  auto name = [epoch](std::size_t i) {
    return i == 0 ? strfmt::Sprintf("%d.json", epoch) : strfmt::Sprintf("%d-%d.json", epoch, i);
  };
  if (auto file = paths::WriteNewFile(hvDir, json, kDumpFileMode, name, kDumpNamesPerSecond);
      !file) {
    counts.Dump(false);
    log.Err("cmd.tarvex.Server.updateVMs: Received error writing JSON from HV '%s' to '%s': %v",
            hv.Name, hvDir + "/" + name(0), file.error());
    return std::unexpected(file.error());
  }
  counts.Dump(true);
  return {};
}

}  // namespace service
