// Duration notation and the exact JSON text pieces shared by the host
// interface, the resource model and the json module.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"

namespace fenra::base {
namespace {

// A zero needs no unit and may carry a sign, unlike other bare numbers, which the next test sees
// refused. The last rows sit on the int64_t limits: 2562047h47m16s is 9223372036 seconds, so with
// the fraction .854775807 the sum lands exactly on the maximum. The minimum has a magnitude one
// larger than the maximum, so a parser that built the positive value first and then negated it in
// int64_t would lose that row.
TEST(Duration, ParsesEveryForm) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"1h0m0s", kHour},
      {"2h45m0.5s", 2 * kHour + 45 * kMinute + 500 * kMillisecond},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"300ms", 300 * kMillisecond},
      {"10us", 10 * kMicrosecond},
      {"10\xc2\xb5s", 10 * kMicrosecond},
      {"10\xce\xbcs", 10 * kMicrosecond},
      {"7ns", 7},
      {"1.0000000001s", kSecond},  // digits beyond a nanosecond are dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    // ASSERT leaves the test on a failed parse, so the dereference of r below is not reached
    // without a value.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.ns) << c.text;
  }
}

// The messages tell three failures apart: no usable number or a value out of range, a number
// without a unit, and a unit that is not known. Range is checked after scaling too: 3000000h has
// few digits but is about 1.08e19 ns, above the limit of about 9.22e18. The quoted input is
// escaped, so a newline shows as \x0a and cannot break the message into two lines.
TEST(Duration, RejectsBadText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h2", "time: missing unit in duration \"1h2\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"1\n", "time: unknown unit \"\\x0a\" in duration \"1\\x0a\""},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// From one second up, the text is split into hours, minutes and seconds, and lower zero parts stay
// once a higher unit is present, as in 1h0m0s. Below a second a single unit is chosen with a
// decimal fraction, so 1500 ns becomes 1.5 microseconds, written with U+00B5.
TEST(Duration, FormatsCanonically) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {kSecond, "1s"},
      {1500 * kMillisecond, "1.5s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {2 * kHour + 45 * kMinute + 500 * kMillisecond, "2h45m0.5s"},
      {-90 * kSecond, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.ns), c.text);
    // Formatting and parsing must be inverse for these values; the minimum is compared as text
    // alone.
    if (c.ns != std::numeric_limits<int64_t>::min()) {
      auto back = ParseDuration(FormatDuration(c.ns));
      ASSERT_TRUE(back.ok()) << c.text;
      EXPECT_EQ(*back, c.ns) << c.text;
    }
  }
}

TEST(JsonText, EscapesStringsLikeTheStandardWriter) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe.", R"("bad\ufffd\ufffd.")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The writer appends to its first argument, hence a new string for each row.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Plain digits are used up to 1e20 and down to 1e-6; 1e21 and 1e-7 switch to an exponent, which
// has a sign but no zero padding. The digits are the fewest that read back as the same double, so
// 0.1 stays short while 0.30000000000000004 needs all 17.
TEST(JsonText, WritesFloatsInShortestForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  // JSON has no notation for NaN or infinity. The call reports false and must leave earlier output
  // alone, which the preset "x" makes visible.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendJsonFloat(out, bad));
    EXPECT_EQ(out, "x");
  }
}

TEST(LogText, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text, 1 2 3", R"("plain text, 1 2 3")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Bytes that are not UTF-8, one escape each; a surrogate's encoding too.
      {"a\xff\xc3", R"("a\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // C1 controls, spaces other than U+0020, separators.
      {"\xc2\x85\xc2\xa0\xe2\x80\x89\xe2\x80\xa8\xe3\x80\x80",
       R"("\u0085\u00a0\u2009\u2028\u3000")"},
      // Format characters: soft hyphen, zero-width space, bidi isolates, BOM,
      // a tag character.
      {"\xc2\xad\xe2\x80\x8b\xe2\x81\xa6\xef\xbb\xbf\xf3\xa0\x80\x81",
       R"("\u00ad\u200b\u2066\ufeff\U000e0001")"},
      // Private use and unassigned code points, noncharacters included.
      {"\xee\x80\x80\xf3\xb0\x80\x80\xcd\xb8\xef\xbf\xbf", R"("\ue000\U000f0000\u0378\uffff")"},
      // Letters, marks, numbers, punctuation and symbols stay as they are.
      {"e\xcc\x81 \xe2\x82\xac \xe0\xb8\x81\xe0\xb8\xb1 \xd9\xa3 \xc2\xab\xc2\xbb \xf0\x9f\x98\x80",
       "\"e\xcc\x81 \xe2\x82\xac \xe0\xb8\x81\xe0\xb8\xb1 \xd9\xa3 \xc2\xab\xc2\xbb "
       "\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLogQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(UnicodeProperties, WhiteSpace) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  // U+200B and U+FEFF are invisible but do not count as space. The last two values lie above
  // U+10FFFF and must give false as well, so callers need no range check first. The cast makes a
  // failure print a number.
  for (char32_t r : {U'a', U'_', char32_t{0}, char32_t{0x200B}, char32_t{0xFEFF},
                     char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace fenra::base
