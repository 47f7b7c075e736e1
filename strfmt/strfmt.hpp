// Printf-style message formatting with the verbs the service's log texts use:
//   %v   a value in its plain text form        %s  a text unchanged
//   %d   an integer in decimal                  %q  a text in double quotes, escaped
//   %#v  a value in debugging notation          %T  the type name of a value
//   %%   a literal percent sign
// A verb that does not fit its value, a missing value and extra values are rendered visibly
// ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA int=1)") rather than silently dropped.
//
// Types take part by specialising strfmt::Formatter<T> with
//   static void Plain(std::string& out, const T&);      // %v and %s
//   static void Debug(std::string& out, const T&);      // %#v
//   static std::string TypeName(const T&);              // %T
//   static constexpr Kind kind;                         // which verbs fit it
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.hpp"

namespace strfmt {

enum class Kind { Text, Integer, Bool, Other };

template <class T>
struct Formatter;

// A point in time with nanoseconds, wide enough for the zero time (year 1) that build
// information prints when no build time was stamped. Always rendered in UTC.
struct UtcTime {
  std::chrono::sys_seconds seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::uint32_t nanos = 0;

  static UtcTime Now();
  static UtcTime FromUnix(std::int64_t unix_seconds);
  bool IsZero() const { return *this == UtcTime{}; }
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// Quotes a text the way %q does: double quotes, with quotes, backslashes and control or
// non-printable characters escaped; invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view text);

// Appends text escaped as Quote escapes it, without the surrounding quotes and leaving double
// quotes as they are: control characters (C0, DEL and C1, so U+0085 too), U+2028, U+2029, U+FEFF
// and backslashes become backslash escapes, invalid UTF-8 bytes \xHH. The result never spans
// lines and reads back unambiguously; a text with none of these is appended unchanged.
void AppendEscaped(std::string& out, std::string_view text);

namespace detail {

struct Arg {
  const void* value;
  void (*plain)(std::string&, const void*);
  void (*debug)(std::string&, const void*);
  std::string (*type_name)(const void*);
  Kind kind;
};

template <class T>
Arg MakeArg(const T& v) {
  using F = Formatter<T>;
  return Arg{
      &v,
      [](std::string& out, const void* p) { F::Plain(out, *static_cast<const T*>(p)); },
      [](std::string& out, const void* p) { F::Debug(out, *static_cast<const T*>(p)); },
      [](const void* p) { return F::TypeName(*static_cast<const T*>(p)); },
      F::kind,
  };
}

std::string Render(std::string_view format, const Arg* args, std::size_t count);

}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);  // a message without values is taken literally
  } else {
    const detail::Arg list[] = {detail::MakeArg(args)...};
    return detail::Render(format, list, sizeof...(A));
  }
}

// ---- Built-in formatters ---------------------------------------------------------------------

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view> && !std::is_same_v<T, char>;

template <TextLike T>
struct Formatter<T> {
  static constexpr Kind kind = Kind::Text;
  static void Plain(std::string& out, const T& v) { out += std::string_view(v); }
  static void Debug(std::string& out, const T& v) { out += Quote(std::string_view(v)); }
  static std::string TypeName(const T&) { return "string"; }
};

template <>
struct Formatter<bool> {
  static constexpr Kind kind = Kind::Bool;
  static void Plain(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void Debug(std::string& out, bool v) { Plain(out, v); }
  static std::string TypeName(bool) { return "bool"; }
};

std::string IntegerTypeName(bool is_signed, std::size_t size);

template <std::integral T>
requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Formatter<T> {
  static constexpr Kind kind = Kind::Integer;
  static void Plain(std::string& out, T v) { out += std::to_string(v); }
  static void Debug(std::string& out, T v) { Plain(out, v); }
  static std::string TypeName(T) {
    // The natural int of the language is plain "int"; every other width is spelled out.
    if constexpr (std::is_same_v<T, int>) return "int";
    return IntegerTypeName(std::is_signed_v<T>, sizeof(T));
  }
};

void FormatFloat(std::string& out, double v);

template <std::floating_point T>
struct Formatter<T> {
  static constexpr Kind kind = Kind::Other;
  static void Plain(std::string& out, T v) { FormatFloat(out, static_cast<double>(v)); }
  static void Debug(std::string& out, T v) { Plain(out, v); }
  static std::string TypeName(T) { return sizeof(T) == 4 ? "float32" : "float64"; }
};

template <>
struct Formatter<errors::Error> {
  static constexpr Kind kind = Kind::Text;
  static void Plain(std::string& out, const errors::Error& e) { out += e.message(); }
  static void Debug(std::string& out, const errors::Error& e) {
    out += "&errors.errorString{s:";
    out += Quote(e.message());
    out += "}";
  }
  static std::string TypeName(const errors::Error&) { return "*errors.errorString"; }
};

template <>
struct Formatter<std::error_code> {
  static constexpr Kind kind = Kind::Text;
  static void Plain(std::string& out, const std::error_code& e) { out += e.message(); }
  static void Debug(std::string& out, const std::error_code& e) {
    out += std::to_string(e.value());
  }
  static std::string TypeName(const std::error_code&) { return "syscall.Errno"; }
};

// Absent optional values print as <nil>; present ones as their value.
template <class T>
struct Formatter<std::optional<T>> {
  static constexpr Kind kind = Formatter<T>::kind;
  static void Plain(std::string& out, const std::optional<T>& v) {
    if (v) {
      Formatter<T>::Plain(out, *v);
    } else {
      out += "<nil>";
    }
  }
  static void Debug(std::string& out, const std::optional<T>& v) {
    if (v) {
      Formatter<T>::Debug(out, *v);
    } else {
      out += "(*" + Formatter<T>::TypeName(T{}) + ")(nil)";
    }
  }
  static std::string TypeName(const std::optional<T>&) { return "*" + Formatter<T>::TypeName(T{}); }
};

// Go's default rendering of a time: "2006-01-02 15:04:05.999999999 +0000 UTC", the fraction
// without trailing zeros and left out when zero.
template <>
struct Formatter<UtcTime> {
  static constexpr Kind kind = Kind::Other;
  static void Plain(std::string& out, const UtcTime& t);
  static void Debug(std::string& out, const UtcTime& t) { Plain(out, t); }
  static std::string TypeName(const UtcTime&) { return "time.Time"; }
};

}  // namespace strfmt
