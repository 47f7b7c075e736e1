#include "multierr/multierr.hpp"

namespace multierr {

// An "empty" error is one without a message: it stands for no error at all.
void MultiError::AddError(const errors::Error& err) {
  if (!err.message().empty()) Errors.push_back(err);
}

void MultiError::AddError(const std::optional<errors::Error>& err) {
  if (err) AddError(*err);
}

std::string MultiError::Error() const {
  std::string out;
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    out += Errors[i].message();
    if (i + 1 < Errors.size()) out += ErrorSep;
  }
  return out;
}

}  // namespace multierr

void strfmt::Formatter<multierr::MultiError>::Debug(std::string& out,
                                                    const multierr::MultiError& m) {
  out += "&multierr.MultiError{Errors:[";
  for (std::size_t i = 0; i < m.Errors.size(); ++i) {
    if (i) out += ", ";
    Formatter<errors::Error>::Debug(out, m.Errors[i]);
  }
  out += "], ErrorSep:" + Quote(m.ErrorSep) + "}";
}
