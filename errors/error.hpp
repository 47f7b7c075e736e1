// Errors are values: an Error carries the message that reaches the logs and, where the failure
// came from the operating system, its error code so callers can tell kinds of failure apart.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace errors {

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const noexcept { return message_; }
  std::error_code code() const noexcept { return code_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::error_code code_;
};

// The result of an operation that yields a T or fails.
template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing or fails.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::error_code code = {}) {
  return std::unexpected<Error>(std::in_place, std::move(message), code);
}

// An error from the operating system's errno, worded as the system words it.
inline Error FromErrno(int err, const std::string& context = {}) {
  std::error_code code(err, std::generic_category());
  std::string text = code.message();
  return Error(context.empty() ? text : context + ": " + text, code);
}

inline bool IsNotExist(const Error& e) noexcept {
  return e.code() == std::errc::no_such_file_or_directory;
}

}  // namespace errors
