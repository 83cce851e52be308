#include "utils/text.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(AsciiText, TouchesOnlyAsciiLettersAndBlanks) {
  EXPECT_EQ(trimAscii(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(trimAscii("   "), "");
  // A no-break space is not an ASCII blank.
  EXPECT_EQ(trimAscii("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(toLowerAscii("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_EQ(toUpperAscii("cn-\xC3\xA4"), "CN-\xC3\xA4");
  EXPECT_EQ(toLowerAscii('Z'), 'z');
  EXPECT_EQ(toLowerAscii('['), '[');
}

TEST(AsciiText, CompareIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(equalsIgnoreCaseAscii(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(startsWithIgnoreCaseAscii("Image/PNG", "image/"));
  EXPECT_FALSE(startsWithIgnoreCaseAscii("imag", "image/"));
}

TEST(UnicodeText, TrimAndLowerLeaveInvalidBytesAlone) {
  EXPECT_EQ(trimText("\xEF\xBB\xBF\xE2\x80\x83 x \xE3\x80\x80"), "x");
  // An overlong blank is no blank, and an overlong letter is no letter.
  EXPECT_EQ(trimText("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
  EXPECT_EQ(lowerText("\xC1\x81" "B"), "\xC1\x81" "b");
  EXPECT_EQ(lowerText("\xED\xA0\x80\xC3\x84"), "\xED\xA0\x80\xC3\xA4");
}

}  // namespace
}  // namespace vellari
