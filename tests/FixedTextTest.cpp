// The fixed-size text buffer: what does not fit is left out, never written past the end.

#include <gtest/gtest.h>

#include "FixedText.h"

namespace {

TEST(FixedTextTest, TextThatDoesNotFitIsCutAtTheCapacity) {
  FixedText<4> text;
  text.append("ab");
  text.append("cdef");
  text.push('g');
  EXPECT_EQ(text.view(), "abcd");
  EXPECT_EQ(text.size, 4u);
}

}  // namespace
