/*
 * Turns the texts stamped in at build time into a BuildInfo: raw values, parsed numbers and a
 * one-line short text. Version() passes this program's own stamps to FromStamps, which does the
 * work in order: copy the texts, parse count and time, compose the short text, then read Major,
 * Minor and Patch back out of it. The later steps depend on the earlier ones, since the count
 * decides which suffixes the short text gets.
 */
#include <cctype>
#include <charconv>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "version/buildinfo.hpp"
#include "version/semver.hpp"

namespace version {

namespace {

// True for the empty text too, so an unstamped number counts as absent rather than malformed.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

errors::Error InvalidSyntax(std::string_view text) {
  return errors::Error(strfmt::Sprintf("parsing %q: invalid syntax", text));
}

errors::Error OutOfRange(std::string_view text) {
  return errors::Error(strfmt::Sprintf("parsing %q: value out of range", text));
}

// The whole text as a signed decimal integer: an optional sign, then digits, nothing else, so
// blanks around the digits are a syntax error rather than ignored.
errors::Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Turning away an empty text or a lone sign here is what allows text[0] to be read below. A
  // second sign, as in "+-5", fails here as well.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(InvalidSyntax(text));
  }
  // from_chars takes a "-" but no "+".
  std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(OutOfRange(text));
  if (ec != std::errc{} || end != number.data() + number.size()) {
    return std::unexpected(InvalidSyntax(text));
  }
  return value;
}

// A part of the canonical form, which holds digits only; 0 when it does not fit.
std::uint64_t ParseNumber(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return value;
}

// The dot-separated part at `index`, counted from 0, or empty when there are too few parts: index
// 1 of "1.2.5" drops "1." and gives "2". The result points into the caller's text, which must
// outlive it.
std::string_view Field(std::string_view s, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t dot = s.find('.');
    if (dot == std::string_view::npos) return {};
    s.remove_prefix(dot + 1);
  }
  return s.substr(0, s.find('.'));
}

}  // namespace

std::string_view ToolchainVersion() {
  return __VERSION__;
}

std::pair<BuildInfo, std::optional<errors::Error>> Version() {
  return FromStamps(Stamped(), ToolchainVersion());
}

std::pair<BuildInfo, std::optional<errors::Error>> FromStamps(const Stamps& stamps,
                                                              std::string_view toolchain_version) {
  BuildInfo b;
  b.raw = {
      {"repoUri", stamps.repoUri},       {"sourceControl", stamps.sourceControl},
      {"tag", stamps.version},           {"hash", stamps.commitHash},
      {"shortHash", stamps.commitShort}, {"postTagCommits", stamps.numCommitsAfterTag},
      {"dirty", stamps.isDirty},         {"time", stamps.buildTime},
      {"user", stamps.buildUser},        {"sudoUser", stamps.buildSudoUser},
      {"host", stamps.buildHost},
  };
  // Looking up a missing key with [] would insert an empty entry, so these keys must match the
  // ones above exactly.
  b.SourceControl = b.raw["sourceControl"];
  b.RepoURI = b.raw["repoUri"];
  b.TagVersion = b.raw["tag"];
  b.CommitHash = b.raw["hash"];
  b.CommitId = b.raw["shortHash"];
  b.BuildUser = b.raw["user"];
  b.RealBuildUser = b.raw["sudoUser"];
  b.BuildHost = b.raw["host"];
  b.ToolchainVersion = toolchain_version;

  // Only the last stamped number's failure is kept: a good build time clears a bad count's.
  std::optional<errors::Error> err;
  if (const std::string& count = b.raw["postTagCommits"]; !IsBlank(count)) {
    auto n = ParseInt(count);
    if (!n) {
      err = n.error();
    } else if (*n < 0) {
      // The field is unsigned; a negative count must not wrap around into a huge one.
      err = OutOfRange(count);
    } else {
      b.PostTagCommits = static_cast<std::uint64_t>(*n);
    }
  }
  // A blank time skips the reset, so an error from the count survives.
  if (const std::string& time = b.raw["time"]; !IsBlank(time)) {
    err.reset();
    auto secs = ParseInt(time);
    if (secs) {
      b.BuildTime = strfmt::UtcTime::FromUnix(*secs);
    } else {
      err = secs.error();
    }
  }

  std::string dirty = b.raw["dirty"];
  for (char& c : dirty) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  b.Dirty = dirty == "1";

  // With tag v1.2.5, count 3, short hash abc1234 and dirty "1", the steps below give
  // "v1.2.5-abc1234+3.dirty". An untagged build starts from the source control text and takes the
  // full hash instead.
  std::string short_text = b.TagVersion.empty() ? b.SourceControl : b.TagVersion;
  if (b.TagVersion.empty()) {
    b.Pre = b.CommitHash;
  } else if (b.PostTagCommits > 0) {
    b.Pre = b.CommitId;
  }
  // An untagged build without a stamped hash gets no dangling "-".
  if (!b.Pre.empty()) short_text += strfmt::Sprintf("-%v", b.Pre);
  // A dirty build exactly on its tag still shows its count, as "+0.dirty".
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = std::to_string(b.PostTagCommits);
    if (b.Dirty) b.Build += ".dirty";
    short_text += strfmt::Sprintf("+%v", b.Build);
  }
  b.short_ = short_text;

  std::optional<std::string> canonical = semver::Canonical(b.short_);
  // Without a valid version the three numbers stay 0 and a parse error is passed on; with one, the
  // error is dropped.
  if (!canonical) return {std::move(b), std::move(err)};

  b.Major = ParseNumber(Field(std::string_view(*canonical).substr(1), 0));
  b.Minor = ParseNumber(Field(*canonical, 1));
  // The third part can carry a suffix: "5-abc1234" gives 5.
  static const std::regex patch_pattern("^([0-9]+)(?:[-+](.*)?)?$");
  std::string third(Field(*canonical, 2));
  if (std::smatch m; std::regex_match(third, m, patch_pattern)) b.Patch = ParseNumber(m.str(1));
  return {std::move(b), std::nullopt};
}

}  // namespace version
