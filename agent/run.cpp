#include "agent/run.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "agent/args.hpp"
#include "agent/deadline.hpp"
#include "agent/inventory.hpp"
#include "agent/send.hpp"
#include "cli/parser.hpp"
#include "logging/fatal.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/vmlist_json.hpp"
#include "version/buildinfo.hpp"

namespace agent {

std::string StderrRecord(std::string_view message) {
  std::string text;
  strfmt::AppendEscaped(text, message);
  return logging::StderrLine(text);
}

namespace {

// One dated line on standard error (the agent is short-lived: systemd takes its standard
// error into the journal), then the status.
int Stop(int status, const std::string& message) {
  cli::WriteAll(STDERR_FILENO, StderrRecord(message));
  return status;
}

errors::Result<tarvex::VmList> Gather(const Args& args, const std::string& version,
                                      RunDeadline& run) {
  if (!args.File.empty()) {
    run.Waiting(args.File == "-" ? "reading standard input" : "reading " + args.File);
    auto list = ReadDocument(args.File);
    if (!list) return list;
    if (args.HvName) list->HV.Name = *args.HvName;
    if (args.HvFqdn) list->HV.FQDN = *args.HvFqdn;
    return list;
  }
  run.Waiting("libvirt: reading the inventory from '" + args.Libvirt + "'");
  auto list = FromLibvirt(args.Libvirt);
  if (!list) return list;
  list->Version = version;
  if (!args.HvName || !args.HvFqdn) {
    run.Waiting("host name: looking up the canonical name");
    auto host = LocalHostNames();
    if (!host) return errors::Fail("host name: " + host.error().message());
    list->HV.Name = host->name;
    list->HV.FQDN = host->fqdn;
  }
  if (args.HvName) list->HV.Name = *args.HvName;
  if (args.HvFqdn) list->HV.FQDN = *args.HvFqdn;
  return list;
}

// How a run ends: its status, the line for standard error (none on success) and what goes to
// standard output.
struct Ending {
  int status = 0;
  std::string line;
  std::string out;
};

Ending NotSent(const errors::Error& e) {
  return {kExitNotSent, e.message(), {}};
}

// Everything that may wait: the inventory, the TLS files, the service. Writes nothing but the
// debug trace; the caller writes the ending once the deadline's watch is finished.
Ending Deliver(const Args& args, const std::string& version, RunDeadline& run) {
  auto trace = [&](const std::string& message) {
    if (args.CommonArgs.DoDebug) run.Write(STDERR_FILENO, StderrRecord(message));
  };
  auto list = Gather(args, version, run);
  if (!list) return NotSent(list.error());
  if (list->HV.Name.empty()) return NotSent(errors::Error("the document names no hypervisor"));
  const std::string document = tarvex::EncodeVmList(*list);
  if (args.DryRun) return {0, {}, document + "\n"};

  auto address = ParseServiceUri(args.ServiceUri);
  if (!address) return NotSent(address.error());
  run.Waiting("reading the TLS files");
  auto tls = ResolveTls(args);
  if (!tls) return NotSent(tls.error());
  // Built before connecting: a broken certificate, key, CA or CRL file is a setting to mend
  // (status 2), not a delivery that failed.
  auto context = NewTlsContext(*tls);
  if (!context) return NotSent(context.error());

  trace(strfmt::Sprintf("Sending %d bytes (hypervisor '%s', %d VMs) to %s.", document.size(),
                        list->HV.Name, list->VMs.size(), args.ServiceUri));
  run.Waiting("sending to " + args.ServiceUri);
  SendOptions send{*address, tls->serverName, run.Limit(), run.Deadline()};
  if (auto st = Send(send, *context, document); !st) {
    return {kExitNotDelivered, st.error().message(), {}};
  }
  trace("Acknowledged.");
  return {};
}

}  // namespace

int Main(int argc, char** argv) {
  Args args;
  cli::Parser parser = NewArgsParser(args, cli::ProgramName(argc > 0 ? argv[0] : "tarvex-agent"));
  auto parsed = cli::ParseArgv(parser, argc, argv);
  if (!parsed) return Stop(kExitNotSent, parsed.error().message());
  if (*parsed == cli::Outcome::HelpRequested) return 0;

  auto [info, infoErr] = version::Version();
  if (infoErr) return Stop(kExitNotSent, infoErr->message());
  const bool debug = args.CommonArgs.DoDebug;
  auto trace = [&](const std::string& message) {
    if (debug) cli::WriteAll(STDERR_FILENO, StderrRecord(message));
  };
  trace(strfmt::Sprintf("Version:\n%v", info.Detail()));
  trace(strfmt::Sprintf("Invoked with args:\n%#v", args));

  if (args.CommonArgs.Version) {
    cli::WriteAll(STDOUT_FILENO, info.Short() + "\n");
    return 0;
  }
  if (args.CommonArgs.DetailVersion) {
    cli::WriteAll(STDOUT_FILENO, info.Detail() + "\n");
    return 0;
  }

  parser.ApplyDefaultsToEmpty();
  if (auto st = tarvex::Validate().Struct(ValidationFields(args)); !st) {
    return Stop(kExitNotSent, st.error().message());
  }
  auto timeout = ParseTimeout(args.Timeout);
  if (!timeout) return Stop(kExitNotSent, timeout.error().message());

  // From here on the run may wait for libvirt, a file or the service: all of it ends by the
  // deadline, with this ending or the watch's.
  RunDeadline run(*timeout);
  Ending end = Deliver(args, info.Short(), run);
  run.Finish();
  if (!end.out.empty()) cli::WriteAll(STDOUT_FILENO, end.out);
  if (end.status != 0) return Stop(end.status, end.line);
  return 0;
}

}  // namespace agent
