/*
 * Builds the table that ties the shared command line options to the fields of args; the entries
 * are given those fields' addresses, so args must outlive the table's use.
 */
#include "tarvex/args.hpp"

namespace tarvex {

std::vector<cli::Option> CommonArgOptions(CommonArgs& args, std::string tlsConfigDescription) {
  return {
      {'v', "version", "Print the version and exit.", "", std::nullopt, &args.Version},
      {'V', "detail", "Print detailed version info and exit.", "", std::nullopt,
       &args.DetailVersion},
      {'d', "debug", "If specified, enable debug output. This will probably not be useful to you.",
       "TARVEX_DEBUG", std::nullopt, &args.DoDebug},
      {'c', "tlscfg", std::move(tlsConfigDescription), "TARVEX_CFG", std::nullopt, &args.TlsConfig},
  };
}

}  // namespace tarvex
