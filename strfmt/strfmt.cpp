/*
 * Turns values, text, floats and UTC times into the strings that messages are made of. Render
 * walks the format once and hands each verb the next Arg, whose function pointers append the
 * value's text; a format that doesn't match its values leaves a visible note in the message
 * instead of an error. Quote and AppendEscaped share one escaping loop and differ in whether
 * double quotes are escaped. Nothing is kept between calls, and the append functions leave what
 * `out` already holds untouched.
 */
#include "strfmt/strfmt.hpp"

#include <charconv>
#include <cstdio>

#include "strfmt/utf8.hpp"

namespace strfmt {

// Rounds down to the second rather than toward zero, so the rest is never negative and fits the
// unsigned nanos, even with a clock set before 1970.
UtcTime UtcTime::Now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return UtcTime{std::chrono::sys_seconds{secs}, static_cast<std::uint32_t>(nanos)};
}

UtcTime UtcTime::FromUnix(std::int64_t unix_seconds) {
  return UtcTime{std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}}, 0};
}

namespace {

// `digits` is a minimum width filled with zeros: prefix \x, value 7 and 2 digits give \x07. The
// callers pass a two-character prefix and values of at most four hex digits, so the buffer holds
// the whole text.
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

// Bytes that a text of only these keeps as it is: printable ASCII but the backslash.
bool PlainByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7F && b != '\\';
}

void AppendEscapedText(std::string& out, std::string_view text, bool escapeQuote) {
  for (std::size_t i = 0; i < text.size();) {
    if (PlainByte(text[i]) && (text[i] != '"' || !escapeQuote)) {
      out += text[i++];
      continue;
    }
    char32_t cp;
    std::size_t len = Utf8Sequence(text, i, cp);
    if (len == 0) {
      // Just this one byte is escaped and the scan resumes at the next, so valid text after a
      // broken sequence survives: the bytes C3 61 give \xc3 followed by a plain a.
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscapedText(out, text, true);
  out += '"';
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  // Most records need nothing: copied in one piece.
  std::size_t i = 0;
  while (i < text.size() && PlainByte(text[i])) ++i;
  out.append(text.substr(0, i));
  // Cutting at i splits no sequence, because everything before it is single-byte ASCII.
  if (i < text.size()) AppendEscapedText(out, text.substr(i), false);
}

std::string IntegerTypeName(bool is_signed, std::size_t size) {
  return (is_signed ? "int" : "uint") + std::to_string(size * 8);
}

// Without a precision to_chars writes the shortest digits that read back as the same double, which
// fit the buffer. A float arrives widened, so 0.1f prints as 0.10000000149011612.
void FormatFloat(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec == std::errc{}) out.append(buf, end);
}

void Formatter<UtcTime>::Plain(std::string& out, const UtcTime& t) {
  // Rounding down keeps the time of day positive before 1970: one second before the epoch gives
  // 1969-12-31 and 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(t.seconds);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{t.seconds - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  out += buf;
  // 500000000 nanos print as .500000000 and are trimmed to .5; as nanos is not zero here, the
  // trimming stops at a digit before it reaches the point.
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += " +0000 UTC";
}

namespace detail {

namespace {

void BadVerb(std::string& out, char verb, const Arg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  out += arg.type_name(arg.value);
  out += '=';
  arg.plain(out, arg.value);
  out += ')';
}

}  // namespace

std::string Render(std::string_view format, const Arg* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool sharp = false;
    char verb = format[++i];
    // A "#" that ends the format stays the verb itself; no case below accepts it, so it is
    // reported rather than read past the end.
    if (verb == '#' && i + 1 < format.size()) {
      sharp = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The value is used up even when the verb turns out not to fit, so the verbs after it still
    // meet their own values.
    const Arg& arg = args[next++];
    switch (verb) {
      case 'v':
        sharp ? arg.debug(out, arg.value) : arg.plain(out, arg.value);
        break;
      case 's':
        // Floats and times are of Kind::Other and pass here; %s refuses integers and booleans
        // alone.
        if (arg.kind == Kind::Integer || arg.kind == Kind::Bool) {
          BadVerb(out, verb, arg);
        } else {
          arg.plain(out, arg.value);
        }
        break;
      case 'd':
        if (arg.kind == Kind::Integer) {
          arg.plain(out, arg.value);
        } else {
          BadVerb(out, verb, arg);
        }
        break;
      case 'q':
        if (arg.kind == Kind::Text) {
          std::string text;
          arg.plain(text, arg.value);
          out += Quote(text);
        } else {
          BadVerb(out, verb, arg);
        }
        break;
      case 'T':
        out += arg.type_name(arg.value);
        break;
      default:
        BadVerb(out, verb, arg);
    }
  }
  // With values 1, 2 and "b" for a single %d, the message ends in %!(EXTRA int=2, string=b).
  if (next < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name(args[k].value);
      out += '=';
      args[k].plain(out, args[k].value);
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace strfmt
