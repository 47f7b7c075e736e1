// The service's command line: the parser, the defaults, the validator and the canonical forms
// start-up derives. The input is NUL-separated: the arguments, an empty item, then environment
// entries NAME=VALUE.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cmd/tarvex/args.hpp"
#include "strfmt/strfmt.hpp"
#include "tarvex/validate.hpp"

namespace {

// Takes the place of the process environment; it is emptied for each input, so no entry carries
// over to the next.
std::map<std::string, std::string> environment;

std::optional<std::string> Lookup(const std::string& name) {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Splits the bytes into arguments and environment, then runs the steps in order: parse, fill
// defaults, validate, canonicalise, format. A failed parse or a help request ends the input early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Starting with one item keeps items.back() valid from the first byte, even when that byte is
  // not NUL.
  std::vector<std::string> items(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      items.emplace_back();
    } else {
      items.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  for (; i < items.size() && !items[i].empty(); ++i) args.push_back(items[i]);
  environment.clear();
  // Steps over the empty item that ended the arguments. The first = splits, so A=b=c sets A to
  // b=c; a repeated name keeps its last value.
  for (++i; i < items.size(); ++i) {
    auto eq = items[i].find('=');
    if (eq != std::string::npos) environment[items[i].substr(0, eq)] = items[i].substr(eq + 1);
  }

  service::Args parsed;
  cli::Parser parser = service::NewArgsParser(parsed, "tarvex");
  auto outcome = parser.Parse(args, Lookup);
  if (!outcome) return 0;
  if (*outcome == cli::Outcome::HelpRequested) {
    (void)parser.Help(1 + size % 200);
    return 0;
  }
  parser.ApplyDefaultsToEmpty();
  (void)tarvex::Validate().Struct(service::ValidationFields(parsed));
  parsed.NbUri = service::CanonicalNbUri(parsed.NbUri);
  (void)strfmt::Sprintf("%#v", parsed);
  return 0;
}
