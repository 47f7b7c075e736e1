#include "cmd/tarvex/startup.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cmd/tarvex/args.hpp"
#include "cmd/tarvex/consts.hpp"
#include "cmd/tarvex/server.hpp"
#include "logging/fatal.hpp"
#include "logging/get_logger.hpp"
#include "strfmt/strfmt.hpp"
#include "version/buildinfo.hpp"

namespace service {

namespace {

// One dated line on standard error, the logger shut down, status 2.
int FailureStop(const std::shared_ptr<logging::Logger>& log, const std::string& message) {
  cli::WriteAll(STDERR_FILENO, logging::StderrLine(message));
  if (log) (void)log->Shutdown();
  return 2;
}

int Finish(const std::shared_ptr<logging::Logger>& log, int status) {
  (void)log->Shutdown();
  return status;
}

}  // namespace

int FailureStopUnhandled(const char* what) {
  return FailureStop(nullptr, what);
}

int Main(int argc, char** argv) {
  // 1. Options from the command line, the environment and the defaults.
  Args args;
  cli::Parser parser = NewArgsParser(args, cli::ProgramName(argc > 0 ? argv[0] : "tarvex"));
  auto parsed = cli::ParseArgv(parser, argc, argv);
  if (!parsed) return FailureStop(nullptr, parsed.error().message());
  if (*parsed == cli::Outcome::HelpRequested) return 0;

  // 2. Build information.
  auto [info, infoErr] = version::Version();
  if (infoErr) return FailureStop(nullptr, infoErr->message());

  // 3. The logger; from here on it is shut down on every way out.
  const bool debug = args.CommonArgs.DoDebug;
  auto got = logging::GetLogger(debug, kLogPrefix, debug ? kLogFlagsDebug : kLogFlagsNormal);
  if (got.err) return FailureStop(got.logger, got.err->message());
  std::shared_ptr<logging::Logger> log = got.logger;
  if (auto st = log->Setup(); !st) return FailureStop(log, st.error().message());

  // 4, 5. What is running, and with which options (the token masked).
  log->Debug("Version:\n%v", info.Detail());
  log->Debug("Invoked with args:\n%#v", args);

  // 6. Version requests.
  if (args.CommonArgs.Version) {
    cli::WriteAll(STDOUT_FILENO, info.Short() + "\n");
    return Finish(log, 0);
  }
  if (args.CommonArgs.DetailVersion) {
    cli::WriteAll(STDOUT_FILENO, info.Detail() + "\n");
    return Finish(log, 0);
  }

  // 7. The dump directory in canonical form, always ending with "/".
  if (args.DumpDir) {
    std::string given = *args.DumpDir;
    if (auto st = CanonicalDumpDir(*args.DumpDir); !st) {
      log->Err("main: Received error canonizing dump dir '%s': %v", given, st.error());
      return FailureStop(log, st.error().message());
    }
  }

  // 8. Options set to the empty text take their defaults.
  parser.ApplyDefaultsToEmpty();

  // 9. Validation of every field.
  if (auto st = tarvex::Validate().Struct(ValidationFields(args)); !st) {
    log->Err("main: Received error when validating args: %v", st.error());
    return FailureStop(log, st.error().message());
  }

  // 10. The NetBox API base in canonical form.
  args.NbUri = CanonicalNbUri(args.NbUri);

  // The server: prepared now, then running until it stops for good.
  auto server = NewServer(args, log);
  if (!server) {
    log->Err("main: Received error creating server: %v", server.error());
    return FailureStop(log, server.error().message());
  }
  if (auto err = (*server)->Start()) {
    log->Err("main: Received error starting server: %v", *err);
    return FailureStop(log, err->message());
  }
  server->reset();

  log->Debug("Exiting at %v.", strfmt::UtcTime::Now());
  return Finish(log, 0);
}

}  // namespace service
