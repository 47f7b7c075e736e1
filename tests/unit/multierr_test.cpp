/*
 * Checks how a MultiError joins the messages added to it, passes over errors without content, and
 * prints through %v with a separator set by the caller.
 */
#include "multierr/multierr.hpp"

#include <gtest/gtest.h>

namespace {

using errors::Error;
using multierr::MultiError;
using multierr::NewMultiError;

TEST(MultiError, JoinsMessagesWithSeparatorAndNoTrailingOne) {
  struct Case {
    std::vector<std::string> messages;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"A"}, "A"},
      {{"A", "B"}, "A\nB"},
      {{"A", "B", "C"}, "A\nB\nC"},
  };
  for (const auto& c : cases) {
    MultiError m = NewMultiError();
    for (const auto& msg : c.messages) m.AddError(Error(msg));
    EXPECT_EQ(m.Error(), c.want);
    EXPECT_EQ(m.Count(), c.messages.size());
    EXPECT_EQ(m.IsEmpty(), c.messages.empty());
  }
}

TEST(MultiError, EmptyErrorsAreNotGathered) {
  // An empty message and an optional without a value both count as no error, whether passed here
  // or to AddError, so one of five inputs remains.
  MultiError m = NewMultiError(Error("first"), Error(""), std::optional<Error>{});
  m.AddError(Error(""));
  m.AddError(std::optional<Error>{});
  EXPECT_EQ(m.Count(), 1u);
  EXPECT_EQ(m.Error(), "first");
}

TEST(MultiError, CustomSeparatorAndFormatting) {
  MultiError m;
  m.ErrorSep = "; ";
  m.AddError(Error("a"));
  m.AddError(Error("b"));
  EXPECT_EQ(strfmt::Sprintf("failed: %v", m), "failed: a; b");
}

}  // namespace
