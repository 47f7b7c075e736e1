/*
 * Pins down the exact text produced by Sprintf, Quote and the printing of UtcTime, whose
 * conventions are those of Go's fmt package. Sprintf picks the rendering from both the verb and
 * the type of the value, and reports a mismatch inside its output instead of failing. Quote is
 * checked directly and through %q, UtcTime through %v.
 */
#include "strfmt/strfmt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using strfmt::Sprintf;
using strfmt::UtcTime;

TEST(Sprintf, VerbsOnTheirValues) {
  std::string text = "web01";
  // An empty optional prints like a nil string pointer: <nil> for %v, (*string)(nil) for %#v and
  // *string for %T.
  std::optional<std::string> absent;
  std::optional<std::string> present = "t";
  std::uint32_t u32 = 4;
  EXPECT_EQ(Sprintf("%v|%s|%d|%v", text, "lit", 42, true), "web01|lit|42|true");
  EXPECT_EQ(Sprintf("%d %v", -7, std::int64_t{-9000000000}), "-7 -9000000000");
  EXPECT_EQ(Sprintf("%v %v", absent, present), "<nil> t");
  EXPECT_EQ(Sprintf("%#v %#v %#v", text, absent, 15), "\"web01\" (*string)(nil) 15");
  EXPECT_EQ(Sprintf("%T %T %T %T %T", text, u32, false, absent, std::uint64_t{1}),
            "string uint32 bool *string uint64");
  EXPECT_EQ(Sprintf("%v", errors::Error("boom")), "boom");
  EXPECT_EQ(Sprintf("100%% of %v", 3), "100% of 3");
}

TEST(Sprintf, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", 1, "two", 3), "1%!(EXTRA string=two, int=3)");
  // The lone percent sign uses up no value, so the 1 is reported as extra too.
  EXPECT_EQ(Sprintf("trailing %", 1), "trailing %!(NOVERB)%!(EXTRA int=1)");
}

TEST(Sprintf, WithoutValuesTheFormatIsTakenLiterally) {
  EXPECT_EQ(Sprintf("50% done %v %d"), "50% done %v %d");
}

TEST(Quote, EscapesLikeDoubleQuotedLiterals) {
  struct Case {
    // Invalid UTF-8 and control bytes without a short escape turn into \x forms, while printable
    // UTF-8 passes unchanged.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(strfmt::Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("%q", "it's \"x\""), "\"it's \\\"x\\\"\"");
}

TEST(UtcTimeFormat, PrintsDateTimeFractionZone) {
  EXPECT_EQ(Sprintf("%v", UtcTime{}), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Sprintf("%v", UtcTime::FromUnix(1727501876)), "2024-09-28 05:37:56 +0000 UTC");
  UtcTime t = UtcTime::FromUnix(1727501876);
  // Trailing zeros of the fraction are dropped, so 120000000 prints as .12, whereas 1 needs all
  // nine digits.
  t.nanos = 120000000;
  EXPECT_EQ(Sprintf("%v", t), "2024-09-28 05:37:56.12 +0000 UTC");
  t.nanos = 1;
  EXPECT_EQ(Sprintf("%v", t), "2024-09-28 05:37:56.000000001 +0000 UTC");
  EXPECT_TRUE(UtcTime{}.IsZero());
}

}  // namespace
