#include "utils/utf8.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using utf8::Fault;

struct DecodeCase {
  const char* name;
  std::string bytes;
  Fault fault;
  std::size_t faultAt;
  char32_t cp;  // when valid
};

TEST(Utf8, DecodesOnlyTheShortestFormOfScalarValues) {
  const DecodeCase cases[] = {
      {"ASCII", "A", Fault::none, 0, U'A'},
      {"two bytes, smallest", "\xC2\x80", Fault::none, 0, 0x80},
      {"three bytes, smallest", "\xE0\xA0\x80", Fault::none, 0, 0x800},
      {"last before surrogates", "\xED\x9F\xBF", Fault::none, 0, 0xD7FF},
      {"four bytes, smallest", "\xF0\x90\x80\x80", Fault::none, 0, 0x10000},
      {"largest scalar", "\xF4\x8F\xBF\xBF", Fault::none, 0, 0x10FFFF},
      {"overlong NUL", std::string("\xC0\x80", 2), Fault::badValue, 0, 0},
      {"overlong slash", "\xC0\xAF", Fault::badValue, 0, 0},
      {"overlong 'A'", "\xC1\x81", Fault::badValue, 0, 0},
      {"overlong 3-byte", "\xE0\x9F\xBF", Fault::badValue, 0, 0},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", Fault::badValue, 0, 0},
      {"high surrogate", "\xED\xA0\x80", Fault::badValue, 0, 0},
      {"low surrogate", "\xED\xBF\xBF", Fault::badValue, 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Fault::badValue, 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", Fault::badValue, 0, 0},
      {"lone continuation", "\x80", Fault::badLead, 0, 0},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", Fault::badLead, 0, 0},
      {"FF", "\xFF", Fault::badLead, 0, 0},
      {"cut off", "\xE4\xB8", Fault::truncated, 0, 0},
      {"ASCII inside", "\xE4" "a\xAD", Fault::badContinuation, 1, 0},
      {"second continuation bad", "\xF0\x9F" "a\x80", Fault::badContinuation, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utf8::Decoded d = utf8::decodeAt(c.bytes, 0);
    EXPECT_EQ(d.fault, c.fault);
    if (c.fault == Fault::none) {
      EXPECT_EQ(d.cp, c.cp);
      EXPECT_EQ(d.length, c.bytes.size());
      std::string again;
      utf8::append(again, d.cp);
      EXPECT_EQ(again, c.bytes);
      EXPECT_TRUE(utf8::isValid(c.bytes));
    } else {
      EXPECT_EQ(d.length, 0u);
      EXPECT_EQ(d.faultAt, c.faultAt);
      EXPECT_FALSE(utf8::isValid(c.bytes));
      char32_t cp;
      EXPECT_EQ(utf8::decode(c.bytes, 0, cp), 0u);
    }
  }
}

TEST(Utf8, FirstFaultGivesTheOffsetInTheWholeText) {
  EXPECT_EQ(utf8::firstFault("plain \xE4\xB8\xAD").fault, Fault::none);
  utf8::Decoded d = utf8::firstFault("ok \xE4\xB8\xAD \xC0\xAF");
  EXPECT_EQ(d.fault, Fault::badValue);
  EXPECT_EQ(d.faultAt, 7u);
  EXPECT_TRUE(utf8::isValid(""));
}

TEST(Utf8, PrefixLengthNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t bytes;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 5, 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", 1, 3},
      {"a\xF0\x9F\x98\x80z", 2, 5},
      {"", 3, 0},
      {"abc", 0, 0},
      // Bytes that start no character count one each.
      {"\x80\x80\x80" "a", 2, 2},
      {"\xE4\xB8" "a", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8::prefixLength(c.text, c.limit), c.bytes);
  }
}

}  // namespace
}  // namespace vellari
