/*
 * Takes the agent through one run: parse the options, gather the inventory, encode it, and print
 * or send it. Main stops at the first failure, and Stop turns that into a message and an exit
 * status. Local work comes before the connection, so bad options or an unreadable inventory are
 * reported without contacting the service. Gather hides which source was used, so the steps after
 * it treat both alike.
 */
#include "agent/run.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "agent/args.hpp"
#include "agent/inventory.hpp"
#include "agent/send.hpp"
#include "cli/parser.hpp"
#include "logging/fatal.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/vmlist_json.hpp"
#include "version/buildinfo.hpp"

namespace agent {

namespace {

// One dated line on standard error (the agent is short-lived: systemd takes its standard
// error into the journal), then the status.
int Stop(int status, const std::string& message) {
  // Returning the status lets callers report and leave in one statement.
  cli::WriteAll(STDERR_FILENO, logging::StderrLine(message));
  return status;
}

// A document from a file keeps its own version and names unless overridden; one from libvirt gets
// the agent's version and the host's names.
errors::Result<tarvex::VmList> Gather(const Args& args, const std::string& version) {
  if (!args.File.empty()) {
    auto list = ReadDocument(args.File);
    if (!list) return list;
    if (args.HvName) list->HV.Name = *args.HvName;
    if (args.HvFqdn) list->HV.FQDN = *args.HvFqdn;
    return list;
  }
  auto list = FromLibvirt(args.Libvirt);
  if (!list) return list;
  list->Version = version;
  // The lookup is skipped only when both names are given, so a host name failure cannot stop such
  // a run. With --name alone, both fields are filled from the host and the name is then replaced,
  // leaving the host's FQDN.
  if (!args.HvName || !args.HvFqdn) {
    auto host = LocalHostNames();
    if (!host) return errors::Fail("host name: " + host.error().message());
    list->HV.Name = host->name;
    list->HV.FQDN = host->fqdn;
  }
  if (args.HvName) list->HV.Name = *args.HvName;
  if (args.HvFqdn) list->HV.FQDN = *args.HvFqdn;
  return list;
}

}  // namespace

int Main(int argc, char** argv) {
  Args args;
  // `args` is declared before the parser, which writes through pointers into it. An empty argv is
  // legal, hence the fallback name.
  cli::Parser parser = NewArgsParser(args, cli::ProgramName(argc > 0 ? argv[0] : "tarvex-agent"));
  auto parsed = cli::ParseArgv(parser, argc, argv);
  if (!parsed) return Stop(kExitNotSent, parsed.error().message());
  if (*parsed == cli::Outcome::HelpRequested) return 0;

  auto [info, infoErr] = version::Version();
  if (infoErr) return Stop(kExitNotSent, infoErr->message());
  const bool debug = args.CommonArgs.DoDebug;
  auto trace = [&](const std::string& message) {
    if (debug) cli::WriteAll(STDERR_FILENO, logging::StderrLine(message));
  };
  trace(strfmt::Sprintf("Version:\n%v", info.Detail()));
  trace(strfmt::Sprintf("Invoked with args:\n%#v", args));

  // Answered before defaults and validation, so a version request works even when other options
  // are invalid.
  if (args.CommonArgs.Version) {
    cli::WriteAll(STDOUT_FILENO, info.Short() + "\n");
    return 0;
  }
  if (args.CommonArgs.DetailVersion) {
    cli::WriteAll(STDOUT_FILENO, info.Detail() + "\n");
    return 0;
  }

  // Must precede validation, which requires a service URI and a libvirt URI that the user may have
  // left to their defaults.
  parser.ApplyDefaultsToEmpty();
  if (auto st = tarvex::Validate().Struct(ValidationFields(args)); !st) {
    return Stop(kExitNotSent, st.error().message());
  }
  // Parsed before the inventory is gathered, so a mistyped time limit fails at once, in a dry run
  // too.
  auto timeout = ParseTimeout(args.Timeout);
  if (!timeout) return Stop(kExitNotSent, timeout.error().message());

  auto list = Gather(args, info.Short());
  if (!list) return Stop(kExitNotSent, list.error().message());
  // Possible with a file that lacks the name, or with --name set to an empty text.
  if (list->HV.Name.empty()) return Stop(kExitNotSent, "the document names no hypervisor");
  const std::string document = tarvex::EncodeVmList(*list);
  if (args.DryRun) {
    cli::WriteAll(STDOUT_FILENO, document + "\n");
    return 0;
  }

  // A dry run has already returned, so the address and the TLS files matter only when something is
  // sent.
  auto address = ParseServiceUri(args.ServiceUri);
  if (!address) return Stop(kExitNotSent, address.error().message());
  auto tls = ResolveTls(args);
  if (!tls) return Stop(kExitNotSent, tls.error().message());

  trace(strfmt::Sprintf("Sending %d bytes (hypervisor '%s', %d VMs) to %s.", document.size(),
                        list->HV.Name, list->VMs.size(), args.ServiceUri));
  if (auto st = Send({*address, *tls, *timeout}, document); !st) {
    return Stop(kExitNotDelivered, st.error().message());
  }
  trace("Acknowledged.");
  return 0;
}

}  // namespace agent
