// MultiError gathers the errors of several independent steps (VM tasks, syslog connections,
// a run's tasks) into one error whose message joins theirs with a separator.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "strfmt/strfmt.hpp"

namespace multierr {

class MultiError {
 public:
  // The gathered errors, in the order they were added.
  std::vector<errors::Error> Errors;
  // Put between the messages of the gathered errors.
  std::string ErrorSep = "\n";

  void AddError(const errors::Error& err);
  void AddError(const std::optional<errors::Error>& err);
  std::size_t Count() const { return Errors.size(); }
  bool IsEmpty() const { return Errors.empty(); }
  std::string Error() const;

  // The MultiError as a plain error value (its joined message).
  errors::Error AsError() const { return errors::Error(Error()); }
};

// A MultiError holding the given errors that are not empty, separated by "\n".
template <class... E>
MultiError NewMultiError(const E&... errs) {
  MultiError m;
  (m.AddError(errs), ...);
  return m;
}

}  // namespace multierr

template <>
struct strfmt::Formatter<multierr::MultiError> {
  static constexpr Kind kind = Kind::Text;
  static void Plain(std::string& out, const multierr::MultiError& m) { out += m.Error(); }
  static void Debug(std::string& out, const multierr::MultiError& m);
  static std::string TypeName(const multierr::MultiError&) { return "*multierr.MultiError"; }
};
