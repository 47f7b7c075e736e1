/*
 * Checks how stamped build strings become a BuildInfo and how that is printed as short text,
 * detail text and meta text. Most tests start from one clean tagged set of stamps, change a few
 * strings, pass them through FromStamps and compare fields, texts and the returned error. The
 * semantic version rules are tested on their own first, because the numeric fields and the
 * reporting of parse errors both depend on whether the short text is a valid version. The last
 * test looks at the values stamped into the running binary, so it checks shapes and ranges rather
 * than fixed texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "version/buildinfo.hpp"
#include "version/semver.hpp"

namespace {

using version::BuildInfo;
using version::FromStamps;
using version::Stamps;

#if defined(__clang__)
// The compiler name in the expected text follows the compiler of this test, while the number is
// the "12.2.0" that the tests pass to FromStamps. Test and library therefore have to be built by
// the same kind of compiler.
constexpr const char* kToolchainLine = "Clang Version: 12.2.0\n";
#else
constexpr const char* kToolchainLine = "GCC Version: 12.2.0\n";
#endif

constexpr const char* kHash = "abc1234f00dfeedfacecafebeefdeadc0ffee000";

// A build of tag v1.2.5 at 2024-09-28 05:37:56 UTC with no later commits and a clean tree.
Stamps CleanTagged() {
  Stamps s;
  s.sourceControl = "git";
  s.version = "v1.2.5";
  s.commitHash = kHash;
  s.commitShort = "abc1234";
  s.numCommitsAfterTag = "0";
  s.isDirty = "0";
  s.buildTime = "1727501876";
  s.buildUser = "builder";
  s.buildHost = "buildhost";
  return s;
}

// The hashes, build time, user and host stay as in CleanTagged. An empty tag thus still leaves a
// commit hash, and the short text falls back to "git-" plus the full hash.
Stamps With(std::string tag, std::string count, std::string dirty) {
  Stamps s = CleanTagged();
  s.version = std::move(tag);
  s.numCommitsAfterTag = std::move(count);
  s.isDirty = std::move(dirty);
  return s;
}

// Drops the error that FromStamps returns beside the info. Tests that care about a failed number
// call FromStamps themselves.
BuildInfo Build(const Stamps& s) {
  return FromStamps(s, "12.2.0").first;
}

// The time and host are those of CleanTagged, so the result only fits stamps that leave these two
// alone. The caller's lines must end in a newline.
std::string MetaOf(const char* user_lines) {
  return std::string(user_lines) +
         "Build Time: 2024-09-28 05:37:56 +0000 UTC\nBuild Host: buildhost\n" + kToolchainLine;
}

// The canonical form pads short versions with zeros and drops the build part but keeps the
// pre-release: "v1.2" gives "v1.2.0", and "v1.2.5-rc.1+build.5" gives "v1.2.5-rc.1".
TEST(SemVer, ValidityAndCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a valid semantic version
  } cases[] = {
      {"v1.2.5", "v1.2.5"},
      {"v0.0.0", "v0.0.0"},
      {"v10.20.30", "v10.20.30"},
      {"v1", "v1.0.0"},
      {"v1.2", "v1.2.0"},
      {"v1.2.5-abc1234", "v1.2.5-abc1234"},
      {"v1.2.5-rc.1+build.5", "v1.2.5-rc.1"},
      {"v1.2.5+0.dirty", "v1.2.5"},
      {"v1.2.5-abc1234+3.dirty", "v1.2.5-abc1234"},
      {"v1.2.5-0", "v1.2.5-0"},
      {"v1.2.5-0a", "v1.2.5-0a"},    // alphanumeric identifiers may start with 0
      {"v1.2.5-x-y", "v1.2.5-x-y"},  // "-" is an identifier character
      {"v1.2.5+007", "v1.2.5"},      // build identifiers may have leading zeros
      {"v1.2.5-1234567", "v1.2.5-1234567"},
      {"v99999999999999999999.0.0", "v99999999999999999999.0.0"},
      {"", nullptr},
      {"v", nullptr},
      {"1.2.5", nullptr},
      {"V1.2.5", nullptr},
      {"v1.", nullptr},
      {"v1.2.", nullptr},
      {"v1.2.3.4", nullptr},
      {"v01.2.3", nullptr},
      {"v1.02.3", nullptr},
      {"v1.2.03", nullptr},
      {"v1-pre", nullptr},  // short forms take no pre-release or build part
      {"v1+3", nullptr},
      {"v1.2-abc1234+3", nullptr},
      {"v1.2+0.dirty", nullptr},
      {"v1.2.5-0123456", nullptr},  // numeric identifier with a leading zero
      {"v1.2.5-", nullptr},
      {"v1.2.5+", nullptr},
      {"v1.2.5-a..b", nullptr},
      {"v1.2.5+a..b", nullptr},
      {"v1.2.5-a_b", nullptr},
      {"v1.2.5 ", nullptr},
      {"v1.2.5-rc+", nullptr},
      {"git-abc1234", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(version::semver::IsValid(c.text), c.canonical != nullptr);
    // Both functions have to agree on validity: a text that IsValid refuses must give no canonical
    // form either.
    auto canonical = version::semver::Canonical(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(canonical.has_value());
    } else {
      // Comparing optional with optional makes a missing result an ordinary mismatch instead of
      // reading an empty optional.
      EXPECT_EQ(canonical, std::optional<std::string>(c.canonical));
    }
  }
}

// Commits after the tag add "-", the short hash, "+" and the count; a dirty tree adds ".dirty"
// after the count, which is then written even when it is 0. So v1.2.5 with 3 commits and a dirty
// tree reads "v1.2.5-abc1234+3.dirty". The numbers are taken only from a valid short text: "v1.2"
// alone gives 1, 2, 0, but "v1.2-abc1234+3" is invalid and gives 0, 0, 0.
TEST(ShortText, FromTagCommitsAndDirtyFlag) {
  struct Case {
    Stamps stamps;
    std::string want;
    std::string pre, build;
    // 99999999999999999999 is above 18446744073709551615, the largest 64-bit value. Only that one
    // number is lost; Minor and Patch of the same version are still read as 2 and 3.
    std::uint64_t major, minor, patch;
  } cases[] = {
      {With("v1.2.5", "0", "0"), "v1.2.5", "", "", 1, 2, 5},
      {With("v1.2.5", "3", "0"), "v1.2.5-abc1234+3", "abc1234", "3", 1, 2, 5},
      {With("v1.2.5", "0", "1"), "v1.2.5+0.dirty", "", "0.dirty", 1, 2, 5},
      {With("v1.2.5", "3", "1"), "v1.2.5-abc1234+3.dirty", "abc1234", "3.dirty", 1, 2, 5},
      {With("", "0", "0"), std::string("git-") + kHash, kHash, "", 0, 0, 0},
      {With("", "2", "1"), std::string("git-") + kHash + "+2.dirty", kHash, "2.dirty", 0, 0, 0},
      // Short forms count only without pre-release and build part.
      {With("v1.2", "0", "0"), "v1.2", "", "", 1, 2, 0},
      {With("v7", "0", "0"), "v7", "", "", 7, 0, 0},
      {With("v1.2", "3", "0"), "v1.2-abc1234+3", "abc1234", "3", 0, 0, 0},
      {With("v1.2", "0", "1"), "v1.2+0.dirty", "", "0.dirty", 0, 0, 0},
      {With("1.2.5", "0", "0"), "1.2.5", "", "", 0, 0, 0},
      {With("v10.20.300-rc.1", "0", "0"), "v10.20.300-rc.1", "", "", 10, 20, 300},
      // Too large for the field, though a valid version: the field stays 0.
      {With("v99999999999999999999.2.3", "0", "0"), "v99999999999999999999.2.3", "", "", 0, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [info, err] = FromStamps(c.stamps, "12.2.0");
    EXPECT_EQ(info.Short(), c.want);
    EXPECT_EQ(info.Pre, c.pre);
    EXPECT_EQ(info.Build, c.build);
    EXPECT_EQ(info.Major, c.major);
    EXPECT_EQ(info.Minor, c.minor);
    EXPECT_EQ(info.Patch, c.patch);
    // Holds for the invalid short texts too, since the count and build time in these rows all
    // parse.
    EXPECT_FALSE(err.has_value());
  }
}

TEST(ShortText, AllDigitAbbreviatedHashWithLeadingZeroIsNoValidVersion) {
  Stamps s = With("v1.2.5", "3", "0");
  s.commitShort = "0123456";
  BuildInfo b = Build(s);
  EXPECT_EQ(b.Short(), "v1.2.5-0123456+3");
  // The tag alone would be valid, but "0123456" is all digits and so a numeric identifier, which
  // may not start with 0. That makes the whole short text invalid and zeroes all three numbers,
  // while the text itself is still printed.
  EXPECT_EQ(b.Major, 0u);
  EXPECT_EQ(b.Minor, 0u);
  EXPECT_EQ(b.Patch, 0u);

  s.commitShort = "1234567";  // a numeric identifier without leading zero is fine
  b = Build(s);
  EXPECT_EQ(b.Short(), "v1.2.5-1234567+3");
  EXPECT_EQ(b.Patch, 5u);
}

// The flag is compared as exact text, with no trimming, case folding or number parsing, so " 1"
// and "01" both mean clean.
TEST(ShortText, OnlyOneCountsAsDirty) {
  struct Case {
    const char* value;
    bool dirty;
  } cases[] = {
      {"1", true},    {"0", false},  {"", false},   {"TRUE", false}, {"true", false},
      {"yes", false}, {" 1", false}, {"1 ", false}, {"01", false},   {"dirty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    BuildInfo b = Build(With("v1.2.5", "0", c.value));
    EXPECT_EQ(b.Dirty, c.dirty);
    EXPECT_EQ(b.Short(), c.dirty ? "v1.2.5+0.dirty" : "v1.2.5");
  }
}

// The count is read as a signed 64-bit number although it is stored unsigned. 9223372036854775807
// is therefore the largest accepted text, one more is out of range, and "-3" is well formed but
// out of range rather than a syntax error.
TEST(Stamps, PostTagCountParsing) {
  struct Case {
    const char* value;
    std::uint64_t count;
    const char* error;  // remembered when the short text is no valid version; nullptr: none
  } cases[] = {
      {"3", 3, nullptr},
      {"+3", 3, nullptr},
      {"0", 0, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", 9223372036854775807u, nullptr},
      {"", 0, nullptr},
      {"  \t", 0, nullptr},  // blank: not parsed at all
      {" 3", 0, "parsing \" 3\": invalid syntax"},
      {"3 ", 0, "parsing \"3 \": invalid syntax"},
      {"3\n", 0, "parsing \"3\\n\": invalid syntax"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"+-3", 0, "parsing \"+-3\": invalid syntax"},
      {"-3", 0, "parsing \"-3\": value out of range"},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999", 0, "parsing \"-99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Untagged and without build time, so the short text is invalid and the count's error shows.
    Stamps s = With("", c.value, "0");
    s.buildTime = "";
    auto [info, err] = FromStamps(s, "12.2.0");
    // A text that fails to parse leaves the count at 0, the same as a blank one; only the error
    // tells them apart.
    EXPECT_EQ(info.PostTagCommits, c.count);
    if (c.error == nullptr) {
      EXPECT_FALSE(err.has_value());
    } else {
      // Ends the test here if there is no error, because the next line reads the optional.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.error);
    }
  }
}

// Blank text means no time and gives the zero time in year 1 without an error. This differs from
// "0", which is a real time, the start of 1970. Unparsable text gives the zero time as well, but
// with an error.
TEST(Stamps, BuildTime) {
  struct Case {
    const char* value;
    const char* printed;
    bool parses;
  } cases[] = {
      {"1727501876", "2024-09-28 05:37:56 +0000 UTC", true},
      {"+1727501876", "2024-09-28 05:37:56 +0000 UTC", true},
      {"0", "1970-01-01 00:00:00 +0000 UTC", true},
      {"-1", "1969-12-31 23:59:59 +0000 UTC", true},
      {"", "0001-01-01 00:00:00 +0000 UTC", true},
      {" ", "0001-01-01 00:00:00 +0000 UTC", true},
      {" 1727501876", "0001-01-01 00:00:00 +0000 UTC", false},
      {"2024-09-28", "0001-01-01 00:00:00 +0000 UTC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Without a tag the short text is no valid version, so a parse error is not hidden. The count
    // "0" parses, which leaves the build time as the only possible source of an error.
    Stamps s = With("", "0", "0");
    s.buildTime = c.value;
    auto [info, err] = FromStamps(s, "12.2.0");
    EXPECT_EQ(strfmt::Sprintf("%v", info.BuildTime), c.printed);
    EXPECT_EQ(err.has_value(), !c.parses);
    if (err) {
      EXPECT_EQ(err->message(), strfmt::Sprintf("parsing %q: invalid syntax", c.value));
    }
  }
}

// Only the last stamped number's outcome counts (a good build time clears a bad count's error),
// and only when the short text is no valid semantic version.
TEST(Stamps, ErrorOnlyForInvalidShortTextAndLastParsedNumber) {
  // With count " 3" and time "x" both fail and the time's error is returned. With a blank time
  // nothing is parsed after the count, so the count's error remains.
  struct Case {
    const char* name;
    const char* tag;
    const char* count;
    const char* time;
    const char* error;
  } cases[] = {
      {"valid short text hides both errors", "v1.2.5", " 3", "x", nullptr},
      {"time error wins over count error", "", " 3", "x", "parsing \"x\": invalid syntax"},
      {"count error when no time stamped", "", " 3", "", "parsing \" 3\": invalid syntax"},
      {"count error when time blank", "", " 3", " \t", "parsing \" 3\": invalid syntax"},
      {"good time clears count error", "", " 3", "1727501876", nullptr},
      {"tag without v", "1.2.5", "0", "x", "parsing \"x\": invalid syntax"},
      {"short form with commits", "v1.2", "1", "x", "parsing \"x\": invalid syntax"},
      {"nothing failed", "", "2", "1727501876", nullptr},
      {"nothing stamped", "", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag "v1.2" with count "1" gives the short text "v1.2-abc1234+1". A short form may not
    // carry those parts, so the version is invalid and the time's error is reported.
    Stamps s = With(c.tag, c.count, "0");
    s.buildTime = c.time;
    auto [info, err] = FromStamps(s, "12.2.0");
    if (c.error == nullptr) {
      // The message is only evaluated when the expectation fails, which is exactly when err holds
      // a value.
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.error);
    }
  }
}

// An untagged build prints "(Unversioned)", counts commits since the short hash and leaves out the
// Major, Minor and Patch block. That block depends on a tag being stamped, not on its being valid,
// so "1.2.5" prints three zeros. The clean tagged build has no "Commit Hash" line; the row with
// commits after its tag has one and names the tag "Version Base".
TEST(Detail, WholeText) {
  struct Case {
    const char* name;
    Stamps stamps;
    std::string want;
  } cases[] = {
      {"clean tagged build", CleanTagged(),
       "v1.2.5\n"
       "\n"
       "====\n"
       "Source Control: git\n"
       "Repo URI: (unknown)\n"
       "Version: v1.2.5\n"
       "# of Commits Since v1.2.5: 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\n"
       "Major: 1\n"
       "Minor: 2\n"
       "Patch: 5\n"
       "====\n" +
           MetaOf("Build User: builder\n")},
      {"commits after the tag, dirty", With("v1.2.5", "3", "1"),
       "v1.2.5-abc1234+3.dirty\n"
       "\n"
       "====\n"
       "Source Control: git\n"
       "Repo URI: (unknown)\n"
       "Version Base: v1.2.5\n"
       "Commit Hash: " +
           std::string(kHash) +
           "\n"
           "# of Commits Since v1.2.5: 3\n"
           "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
           "====\n"
           "Major: 1\n"
           "Minor: 2\n"
           "Patch: 5\n"
           "====\n" +
           MetaOf("Build User: builder\n")},
      {"untagged build", With("", "2", "0"),
       "git-" + std::string(kHash) +
           "+2\n"
           "\n"
           "====\n"
           "Source Control: git\n"
           "Repo URI: (unknown)\n"
           "Version: (Unversioned)\n"
           "Commit Hash: " +
           kHash +
           "\n"
           "# of Commits Since abc1234: 2\n"
           "Uncommitted/Unstaged Changes: no (clean build)\n"
           "====\n" +
           MetaOf("Build User: builder\n")},
      {"tag without v still prints the numbers block", With("1.2.5", "0", "0"),
       "1.2.5\n"
       "\n"
       "====\n"
       "Source Control: git\n"
       "Repo URI: (unknown)\n"
       "Version: 1.2.5\n"
       "# of Commits Since 1.2.5: 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n"
       "====\n"
       "Major: 0\n"
       "Minor: 0\n"
       "Patch: 0\n"
       "====\n" +
           MetaOf("Build User: builder\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInfo b = Build(c.stamps);
    EXPECT_EQ(b.Detail(), c.want);
    // The meta text is the same for all rows, as tag, count and dirty flag have no part in it.
    EXPECT_EQ(b.Meta(), MetaOf("Build User: builder\n"));
  }
}

TEST(Detail, StampedRepoUriIsPrinted) {
  Stamps s = CleanTagged();
  s.repoUri = "https://git.example.org/tarvex.git";
  BuildInfo b = Build(s);
  EXPECT_EQ(b.RepoURI, "https://git.example.org/tarvex.git");
  // The newlines on both sides make the match cover a whole line, not a piece of a longer one.
  EXPECT_NE(b.Detail().find("\nRepo URI: https://git.example.org/tarvex.git\n"), std::string::npos);
}

// Two lines appear only if a sudo user is stamped and differs from the build user. The sudo user
// is then shown as the real one, and the stamped build user, even an empty one, as the sudo user.
TEST(Meta, BuildUserLines) {
  struct Case {
    const char* user;
    const char* sudo_user;
    const char* lines;
  } cases[] = {
      {"builder", "", "Build User: builder\n"},
      {"builder", "builder", "Build User: builder\n"},
      {"root", "alice", "Real Build User: alice\nSudo Build User: root\n"},
      {"", "alice", "Real Build User: alice\nSudo Build User: \n"},
      {"", "", "Build User: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.sudo_user);
    Stamps s = CleanTagged();
    s.buildUser = c.user;
    s.buildSudoUser = c.sudo_user;
    BuildInfo b = Build(s);
    EXPECT_EQ(b.BuildUser, c.user);
    // The field keeps the stamped sudo user even when it equals the build user and the meta text
    // shows just one line.
    EXPECT_EQ(b.RealBuildUser, c.sudo_user);
    EXPECT_EQ(b.Meta(), MetaOf(c.lines));
  }
}

TEST(Meta, ToolchainVersionIsPassedThrough) {
  BuildInfo b = FromStamps(CleanTagged(), "13.1.0 20230101 (experimental)").first;
  EXPECT_EQ(b.ToolchainVersion, "13.1.0 20230101 (experimental)");
  std::string meta = b.Meta();
  // The match starts after the compiler's name, so it holds for either compiler.
  EXPECT_TRUE(meta.ends_with(" Version: 13.1.0 20230101 (experimental)\n")) << meta;
}

// With nothing stamped, no number is parsed, so there is no error even though the empty short text
// is no valid version.
TEST(FromStamps, UnstampedBuild) {
  auto [b, err] = FromStamps(Stamps{}, "12.2.0");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(b.RepoURI, "(unknown)");
  // Zero here means the first day of year 1, as the meta text below shows, not the start of 1970.
  EXPECT_TRUE(b.BuildTime.IsZero());
  // Without a hash the "git-" prefix is left out as well.
  EXPECT_EQ(b.Short(), "");
  EXPECT_EQ(b.Meta(), "Build User: \nBuild Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n" +
                          std::string(kToolchainLine));
}

// " 3" does not parse as a count and "TRUE" does not count as dirty, yet the raw map has to return
// both exactly as stamped. The keys are names of their own: version is found under "tag" and
// commitHash under "hash".
TEST(FromStamps, RawHoldsEveryStampedTextUnchanged) {
  Stamps s = With("v1.2.5", " 3", "TRUE");
  s.repoUri = "uri";
  s.buildSudoUser = "alice";
  BuildInfo b = Build(s);
  const std::map<std::string, std::string> want = {
      {"repoUri", "uri"},    {"sourceControl", "git"}, {"tag", "v1.2.5"},
      {"hash", kHash},       {"shortHash", "abc1234"}, {"postTagCommits", " 3"},
      {"dirty", "TRUE"},     {"time", "1727501876"},   {"user", "builder"},
      {"sudoUser", "alice"}, {"host", "buildhost"},
  };
  EXPECT_EQ(b.Raw(), want);
  EXPECT_EQ(b.SourceControl, "git");
  EXPECT_EQ(b.TagVersion, "v1.2.5");
  EXPECT_EQ(b.CommitHash, kHash);
  EXPECT_EQ(b.CommitId, "abc1234");
  EXPECT_EQ(b.BuildHost, "buildhost");
}

// Accepts lower-case digits only, and also the empty string, so a caller has to check the length
// separately.
bool IsHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The values stamped into this very build.
TEST(Version, ThisBuildIsStampedSanely) {
  auto [b, err] = version::Version();
  EXPECT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(b.RepoURI, "(unknown)");
  // The macro is expanded by the compiler of this test, so the check needs the library to be built
  // by the same compiler version.
  EXPECT_EQ(b.ToolchainVersion, __VERSION__);
  // These are the eleven keys spelled out in the raw map test above; a new stamp changes both
  // places.
  EXPECT_EQ(b.Raw().size(), 11u);
  EXPECT_FALSE(b.BuildUser.empty());
  EXPECT_FALSE(b.BuildHost.empty());

  // A build from a git checkout must carry a full hash and a short one that is its prefix. A build
  // outside git must carry no hash and no commit count, but it does need a tag, since nothing else
  // would identify it.
  if (b.SourceControl == "git") {
    EXPECT_EQ(b.CommitHash.size(), 40u) << b.CommitHash;
    EXPECT_TRUE(IsHex(b.CommitHash)) << b.CommitHash;
    EXPECT_GE(b.CommitId.size(), 7u);
    EXPECT_TRUE(b.CommitHash.starts_with(b.CommitId)) << b.CommitId;
    if (b.TagVersion.empty()) {
      // With no tag there is nothing to count from, so the stamped count has to be 0.
      EXPECT_EQ(b.PostTagCommits, 0u);
    }
  } else {
    EXPECT_EQ(b.SourceControl, "none");
    EXPECT_EQ(b.CommitHash, "");
    EXPECT_EQ(b.CommitId, "");
    EXPECT_FALSE(b.TagVersion.empty());
    EXPECT_EQ(b.PostTagCommits, 0u);
  }
  // Checks the raw text, because the parsed flag would turn a malformed stamp into a plain "not
  // dirty".
  EXPECT_TRUE(b.Raw().at("dirty") == "0" || b.Raw().at("dirty") == "1") << b.Raw().at("dirty");

  // Stamped when this binary was built: after this code was written, and not in the future.
  using std::chrono::sys_days;
  EXPECT_GT(b.BuildTime.seconds, sys_days{std::chrono::year{2024} / 1 / 1});
  // The five minutes leave room for a small clock difference between the machine that built the
  // binary and the one that runs it.
  EXPECT_LE(b.BuildTime.seconds, std::chrono::system_clock::now() + std::chrono::minutes(5));
  EXPECT_TRUE(b.Detail().ends_with(b.Meta()));
}

}  // namespace
