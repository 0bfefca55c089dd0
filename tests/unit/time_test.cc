// Go-style time in the base layer: instants, zones, layouts and RFC 3339.
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/duration.h"

namespace fenra::base {
namespace {

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed load
// the test goes on with the default location, UTC.
Location Zone(std::string_view name) {
  Result<Location> loc = LoadLocation(name);
  EXPECT_TRUE(loc.ok()) << name;
  return loc.ok() ? loc.value() : Location();
}

// Builds a time from wall clock fields read in loc, UTC by default. Out-of-range fields are
// carried over, as DateNormalisesAndCivilFields shows, and a failure is recorded while the zero
// time stands in.
Time At(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, int64_t ns,
        const Location& loc = Location()) {
  Result<Time> t = Time::Date(y, mo, d, h, mi, s, ns, loc);
  EXPECT_TRUE(t.ok());
  return t.ok() ? t.value() : Time();
}

// The reference time itself, in a zone named MST seven hours west of UTC.
Time Reference() { return At(2006, 1, 2, 15, 4, 5, 0, Location::Fixed("MST", -7 * 3600)); }

TEST(TimeFormat, EveryElementOfTheReferenceTime) {
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006", "2006"},
      {"06", "06"},
      {"January", "January"},
      {"Jan", "Jan"},
      {"01", "01"},
      {"1", "1"},
      {"Monday", "Monday"},
      {"Mon", "Mon"},
      {"02", "02"},
      {"_2", " 2"},
      {"2", "2"},
      {"002", "002"},
      {"__2", "  2"},
      {"15", "15"},
      {"03", "03"},
      {"3", "3"},
      {"04", "04"},
      {"4", "4"},
      {"05", "05"},
      {"5", "5"},
      {"PM", "PM"},
      {"pm", "pm"},
      {"MST", "MST"},
      {"-0700", "-0700"},
      {"-07:00", "-07:00"},
      {"-07", "-07"},
      {"-070000", "-070000"},
      {"-07:00:00", "-07:00:00"},
      {"Z0700", "-0700"},
      {"Z07:00", "-07:00"},
      {"Z07", "-07"},
      {"Z070000", "-070000"},
      {"Z07:00:00", "-07:00:00"},
      {".000", ".000"},
      {".999", ""},
      {"_2006", "_2006"},
      {"x7:08 0", "x7:08 0"},
      {"05.0001", "05.0001"},  // digits after the run: not a fraction
  };
  Time ref = Reference();
  for (const Case& c : cases) EXPECT_EQ(ref.Format(c.layout), c.want) << c.layout;
  EXPECT_EQ(ref.Format(kUnixDate), "Mon Jan  2 15:04:05 MST 2006");
  EXPECT_EQ(ref.Format(kRubyDate), "Mon Jan 02 15:04:05 -0700 2006");
  EXPECT_EQ(ref.Format(kReferenceLayout), "01/02 03:04:05PM '06 -0700");
}

TEST(TimeFormat, OtherTimes) {
  Time t = At(2021, 3, 4, 5, 6, 7, 50000000);  // a Thursday, day 63
  // The offset is 19800 seconds, or +05:30. The zone has no name, so the MST element falls back to
  // printing +0530.
  Time late = At(1999, 12, 31, 23, 9, 59, 123456789, Location::Fixed("", 5 * 3600 + 30 * 60));
  // Noon and midnight are the edges of the 12-hour clock: hours 12 and 0 both print as 12, and
  // only PM or AM tells them apart.
  Time noon = At(2021, 11, 20, 12, 0, 0, 0);
  Time midnight = At(2021, 11, 20, 0, 0, 0, 0);
  // Fractions are cut, not rounded: 123456789 ns under .99999 gives .12345. Nines also drop
  // trailing zeros, so 50 ms prints as .05 under .999 but as nothing under ,9, where the one digit
  // kept is a zero.
  struct Case {
    Time t;
    std::string_view layout;
    const char* want;
  } cases[] = {
      {t, kRFC3339, "2021-03-04T05:06:07Z"},
      {t, kRFC3339Nano, "2021-03-04T05:06:07.05Z"},
      {t, "Monday Mon 002 __2 _2 2", "Thursday Thu 063  63  4 4"},
      {t, "3:04:05 pm", "5:06:07 am"},
      {t, "05.000 05,000 05.999 05,9 05.000000000000", "07.050 07,050 07.05 07 07.050000000000"},
      {t, "Z07:00 -07:00 MST", "Z +00:00 UTC"},
      {late, kRFC3339Nano, "1999-12-31T23:09:59.123456789+05:30"},
      {late, "MST Z0700 -07 -07:00:00", "+0530 +0530 +05 +05:30:00"},
      {late, ".9 .99999 .0000", ".1 .12345 .1234"},
      {late, "06 1 2 3 4 5", "99 12 31 11 9 59"},
      {noon, "03:04 PM, 3pm", "12:00 PM, 12pm"},
      {midnight, "03:04 PM, 3pm", "12:00 AM, 12am"},
      {At(-1, 2, 3, 0, 0, 0, 0), "2006-01-02", "-0001-02-03"},
      {At(12345, 1, 1, 0, 0, 0, 0), "2006", "12345"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.Format(c.layout), c.want) << c.layout;
}

TEST(TimeFormat, DefaultStringAndRFC3339) {
  // The default Time is the first instant of year 1 in UTC, not the Unix epoch.
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  Time t = At(2021, 3, 4, 5, 6, 7, 500000000, Location::Fixed("", 2 * 3600));
  // The plain RFC 3339 form drops the half second, while the Nano form keeps it without trailing
  // zeros.
  EXPECT_EQ(FormatRFC3339(t), "2021-03-04T05:06:07+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2021-03-04T05:06:07.5+02:00");
  // String ends with the offset and then the abbreviation. With an unnamed zone the abbreviation
  // is the offset again, so +0200 appears twice.
  EXPECT_EQ(t.String(), "2021-03-04 05:06:07.5 +0200 +0200");
  EXPECT_EQ(At(2021, 7, 1, 12, 0, 0, 0, Zone("Europe/Paris")).String(),
            "2021-07-01 12:00:00 +0200 CEST");
}

TEST(TimeParse, RoundTripsEveryLayout) {
  // Each layout names enough to come back to the same instant.
  std::string_view layouts[] = {
      kRFC3339Nano,
      "2006-01-02T15:04:05.000000000-07:00:00",
      "Monday, January 2, 2006 3:04:05.999 PM -070000",
      "06 002 15 04 05.000 Z07:00",
      "2006 __2 03:04:05.000pm Z0700",
      "Jan _2 2006 15:04:05,999999999 Z07:00:00",
      "2006-1-2 3:4:5.999 PM -0700",
      "20060102150405.000Z070000",
  };
  // The offsets are whole minutes because several layouts, such as those with -0700, have no place
  // for seconds.
  Location zones[] = {Location(), Location::Fixed("", -(3 * 3600 + 30 * 60)),
                      Location::Fixed("", 14 * 3600)};
  // The fractions stop at milliseconds, the least precision among the layouts. The dates include a
  // leap day, a year end and the two-digit year 99, which must come back as 1999.
  Time times[] = {At(2021, 3, 4, 5, 6, 7, 123000000), At(1999, 12, 31, 23, 59, 59, 0),
                  At(2020, 2, 29, 12, 0, 0, 999000000), At(2001, 1, 1, 0, 0, 0, 0)};
  for (std::string_view layout : layouts) {
    for (const Location& z : zones) {
      for (Time t : times) {
        // Changing the zone keeps the instant but can move the date. 2001-01-01 00:00 UTC at
        // -03:30 is 2000-12-31 20:30, day 366 of a leap year, which the day-of-year layouts must
        // also carry.
        t = t.In(z);
        std::string text = t.Format(layout);
        // The fallback location is UTC, so any other offset in the result can only have come from
        // the text.
        Result<Time> back = ParseTimeInLocation(layout, text, Location());
        ASSERT_TRUE(back.ok()) << layout << ": " << back.error().message();
        EXPECT_EQ(back.value(), t) << layout << " " << text;
        // Times compare equal by instant alone, whatever their zone. Formatting the result again
        // is what shows that the offset survived as well.
        EXPECT_EQ(back.value().Format(layout), text) << layout;
      }
    }
  }
}

// Fields the layout leaves out default to year 0, January 1 and midnight, which is why the
// clock-only rows expect 0000-01-01. Day-of-year rows depend on the year: day 60 is 31 + 28 + 1,
// March 1, in 2021, but February 29 in 2020.
TEST(TimeParse, Fields) {
  struct Case {
    std::string_view layout;
    const char* value;
    const char* want;  // RFC 3339 with fraction
  } cases[] = {
      // Two-digit years pivot at 69.
      {"06-01-02", "68-01-02", "2068-01-02T00:00:00Z"},
      {"06-01-02", "69-01-02", "1969-01-02T00:00:00Z"},
      {"06-01-02", "00-01-02", "2000-01-02T00:00:00Z"},
      {"06-01-02", "99-01-02", "1999-01-02T00:00:00Z"},
      // The 12-hour clock.
      {kKitchen, "12:00AM", "0000-01-01T00:00:00Z"},
      {kKitchen, "12:30PM", "0000-01-01T12:30:00Z"},
      {kKitchen, "1:05PM", "0000-01-01T13:05:00Z"},
      {"3:04pm", "11:59pm", "0000-01-01T23:59:00Z"},
      {"03:04 PM", "09:15 AM", "0000-01-01T09:15:00Z"},
      // Names in any case; weekdays are read, not checked.
      {"Mon Jan 2 2006", "fri JUNE 2 2006", ""},
      {"Mon January 2 2006", "fri JUNE 2 2006", "2006-06-02T00:00:00Z"},
      {"Monday, Jan 2 2006", "Sunday, Feb 3 2021", "2021-02-03T00:00:00Z"},
      // Padded and unpadded numbers.
      {"_2 1 2006", " 7 3 2021", "2021-03-07T00:00:00Z"},
      {"_2 1 2006", "17 3 2021", "2021-03-17T00:00:00Z"},
      {"2/1/2006 15:4:5", "7/12/2021 8:9:7", "2021-12-07T08:09:07Z"},
      {"2006 __2", "2021  60", "2021-03-01T00:00:00Z"},
      {"2006 __2", "2020 366", "2020-12-31T00:00:00Z"},
      {"2006 002", "2020 060", "2020-02-29T00:00:00Z"},
      {"2006 01 02 002", "2021 03 01 060", "2021-03-01T00:00:00Z"},
      // Fractions: exact digits, optional digits, and after bare seconds.
      {"15:04:05.000", "10:00:00.123", "0000-01-01T10:00:00.123Z"},
      {"15:04:05,000", "10:00:00.123", "0000-01-01T10:00:00.123Z"},
      {"15:04:05.999", "10:00:00", "0000-01-01T10:00:00Z"},
      {"15:04:05.999", "10:00:00.5", "0000-01-01T10:00:00.5Z"},
      {"15:04:05.999", "10:00:00,25", "0000-01-01T10:00:00.25Z"},
      {"15:04:05", "10:00:00.123456789999", "0000-01-01T10:00:00.123456789Z"},
      {"15:04:05 2006", "10:00:00,5 2021", "2021-01-01T10:00:00.5Z"},
      {kRFC3339, "2021-03-04T05:06:07.5+02:00", "2021-03-04T05:06:07.5+02:00"},
      // Offsets and the letter Z.
      {kRFC3339, "2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"},
      {"2006-01-02 15:04 -07", "2021-03-04 05:06 -03", "2021-03-04T05:06:00-03:00"},
      {"2006-01-02 15:04 Z07", "2021-03-04 05:06 Z", "2021-03-04T05:06:00Z"},
      {"2006-01-02 15:04 -070000", "2021-03-04 05:06 +013015", "2021-03-04T05:06:00+01:30"},
      {"2006-01-02 15:04 Z07:00:00", "2021-03-04 05:06 -01:30:15", "2021-03-04T05:06:00-01:30"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTimeInLocation(c.layout, c.value, Location());
    // An empty want marks text that must not parse. In that row Jan takes only the three letters
    // JUN, and the E left over does not match the space that follows in the layout.
    if (c.want[0] == '\0') {
      EXPECT_FALSE(t.ok()) << c.layout << " " << c.value;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.layout << " " << c.value << ": " << t.error().message();
    // The Nano form shows offsets only to the minute. The rows with +013015 and -01:30:15
    // therefore prove that offset seconds are accepted, not what value they get.
    EXPECT_EQ(FormatRFC3339Nano(t.value()), c.want) << c.layout << " " << c.value;
  }
}

// There are two kinds of message. A mismatch quotes the value, the layout, the text still unread
// and the layout piece that failed on it: for 2021-1-02 these last two are 1-02 and 01. Extra text
// and range errors name only the value.
TEST(TimeParse, ExactErrors) {
  struct Case {
    std::string_view layout;
    std::string_view value;
    const char* want;
  } cases[] = {
      {kDateOnly, "2021/01/02",
       R"(parsing time "2021/01/02" as "2006-01-02": cannot parse "/01/02" as "-")"},
      {kDateOnly, "2021-1-02",
       R"(parsing time "2021-1-02" as "2006-01-02": cannot parse "1-02" as "01")"},
      {kDateOnly, "21-01-02",
       R"(parsing time "21-01-02" as "2006-01-02": cannot parse "21-01-02" as "2006")"},
      {kDateOnly, "2021-01", R"(parsing time "2021-01" as "2006-01-02": cannot parse "" as "-")"},
      {kRFC3339, "",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {kRFC3339, "2021-03-04T05:06:07",
       R"(parsing time "2021-03-04T05:06:07" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {kRFC3339, "2021-03-04T05:06:07+0200",
       R"(parsing time "2021-03-04T05:06:07+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {"Monday", "Mon", R"(parsing time "Mon" as "Monday": cannot parse "Mon" as "Monday")"},
      {kKitchen, "3:04XM", R"(parsing time "3:04XM" as "3:04PM": cannot parse "XM" as "PM")"},
      {"3pm", "3PM", R"(parsing time "3PM" as "3pm": cannot parse "PM" as "pm")"},
      {"05.000", "07.12", R"(parsing time "07.12" as "05.000": cannot parse ".12" as ".000")"},
      {"MST", "mst", R"(parsing time "mst" as "MST": cannot parse "mst" as "MST")"},
      {"2006 002", "2021 60",
       R"(parsing time "2021 60" as "2006 002": cannot parse "60" as "002")"},
      {"2006\"", "x\"", R"(parsing time "x\"" as "2006\"": cannot parse "x\"" as "2006")"},
      {kDateOnly, "2021-01-02x", R"(parsing time "2021-01-02x": extra text: "x")"},
      {"15:04", "12:00:00", R"(parsing time "12:00:00": extra text: ":00")"},
      {kDateOnly, "2021-13-01", R"(parsing time "2021-13-01": month out of range)"},
      {kDateOnly, "2021-00-01", R"(parsing time "2021-00-01": month out of range)"},
      {kDateOnly, "2021-02-29", R"(parsing time "2021-02-29": day out of range)"},
      {kDateOnly, "2021-04-31", R"(parsing time "2021-04-31": day out of range)"},
      {kDateOnly, "2021-01-32", R"(parsing time "2021-01-32": day out of range)"},
      {kDateOnly, "2021-01-00", R"(parsing time "2021-01-00": day out of range)"},
      {"15:04", "24:00", R"(parsing time "24:00": hour out of range)"},
      {"3:04", "13:00", R"(parsing time "13:00": hour out of range)"},
      {"15:04", "12:60", R"(parsing time "12:60": minute out of range)"},
      {kTimeOnly, "12:00:60", R"(parsing time "12:00:60": second out of range)"},
      {"2006 002", "2021 366", R"(parsing time "2021 366": day-of-year out of range)"},
      {"2006 002", "2021 000", R"(parsing time "2021 000": day-of-year out of range)"},
      {"2006 01 002", "2021 02 060",
       R"(parsing time "2021 02 060": day-of-year does not match month)"},
      {"2006 01 02 002", "2021 03 02 060",
       R"(parsing time "2021 03 02 060": day-of-year does not match day)"},
      {"-07:00", "+25:00", R"(parsing time "+25:00": time zone offset hour out of range)"},
      {"-07:00", "+02:60", R"(parsing time "+02:60": time zone offset minute out of range)"},
  };
  // Each row breaks one rule. 13:00 fails under 3:04 because that element is a 12-hour hour,
  // though 15:04 would take it. Day 060 of 2021 is March 1, so it contradicts both month 02 and
  // March 2.
  for (const Case& c : cases) {
    Result<Time> t = ParseTimeInLocation(c.layout, c.value, Location());
    ASSERT_FALSE(t.ok()) << c.layout << " " << c.value;
    // The whole message is compared, so a change of wording or quoting in the parser has to be
    // made in the table too.
    EXPECT_EQ(t.error().message(), c.want);
  }
}

// An empty layout means RFC 3339, as the layout quoted in the error for empty text confirms. A
// given layout without a zone reads as UTC.
TEST(TimeParse, PyTime) {
  struct Case {
    const char* value;
    const char* layout;
    const char* want;  // RFC 3339 to the second
  } cases[] = {
      {"2021-03-04T05:06:07Z", "", "2021-03-04T05:06:07Z"},
      {"2021-03-04T05:06:07.5+02:00", "", "2021-03-04T05:06:07+02:00"},
      {"2021-03-04T05:06:07,25-09:30", "", "2021-03-04T05:06:07-09:30"},
      {"2021-03-04 05:06:07", "2006-01-02 15:04:05", "2021-03-04T05:06:07Z"},
      {"04/03/21", "02/01/06", "2021-03-04T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParsePyTime(c.value, c.layout);
    ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().message();
    // This form stops at whole seconds, so the rows with .5 and ,25 only show that a fraction is
    // accepted after the seconds.
    EXPECT_EQ(FormatRFC3339(t.value()), c.want);
  }
  Result<Time> empty = ParsePyTime("", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")");
  Result<Time> half = ParsePyTime("2021-03-04T05:06:07.5", "");
  ASSERT_FALSE(half.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(half.error().message().rfind("parsing time \"2021-03-04T05:06:07.5\" as ", 0), 0u);
}

// The result depends on whether the location knows the abbreviation. New York knows EST even in
// July: 12:00 EST is 17:00 UTC, which the location then shows as 13:00 EDT. PDT is unknown there,
// so the clock is kept at offset zero under that name.
TEST(TimeParse, ZoneAbbreviations) {
  Location ny = Zone("America/New_York");
  struct Case {
    Location loc;
    const char* value;
    const char* want;  // RFC 3339
    const char* zone;  // the abbreviation the result shows
    std::string_view location;
  } cases[] = {
      // Abbreviations the location uses, in and out of their season.
      {ny, "2021-07-01 12:00 EDT", "2021-07-01T12:00:00-04:00", "EDT", "America/New_York"},
      {ny, "2021-01-01 12:00 EST", "2021-01-01T12:00:00-05:00", "EST", "America/New_York"},
      {ny, "2021-07-01 12:00 EST", "2021-07-01T13:00:00-04:00", "EDT", "America/New_York"},
      // UTC is UTC everywhere.
      {ny, "2021-07-01 12:00 UTC", "2021-07-01T12:00:00Z", "UTC", "UTC"},
      // Unknown abbreviations: offset zero under that name.
      {ny, "2021-07-01 12:00 PDT", "2021-07-01T12:00:00Z", "PDT", "PDT"},
      {Location(), "2021-07-01 12:00 MST", "2021-07-01T12:00:00Z", "MST", "MST"},
      {Location(), "2021-07-01 12:00 ChST", "2021-07-01T12:00:00Z", "ChST", "ChST"},
      // Abbreviations that state their offset.
      {Location(), "2021-07-01 12:00 GMT+3", "2021-07-01T12:00:00+03:00", "GMT+3", "GMT+3"},
      {Location(), "2021-07-01 12:00 +0530", "2021-07-01T12:00:00+05:30", "+0530", "+0530"},
      {Location(), "2021-07-01 12:00 -03", "2021-07-01T12:00:00-03:00", "-03", "-03"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTimeInLocation("2006-01-02 15:04 MST", c.value, c.loc);
    ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339(t.value()), c.want) << c.value;
    EXPECT_EQ(t.value().Zone().abbrev, c.zone) << c.value;
    // A known abbreviation keeps the location passed in. The others switch to a zone named after
    // the text, so the name has to be checked apart from the abbreviation.
    EXPECT_EQ(t.value().location().name(), c.location) << c.value;
  }
  // Seven capitals are too long for an abbreviation. The parser must refuse the whole word, not
  // take EST and report the rest as extra text.
  Result<Time> bad = ParseTimeInLocation("MST", "ESTONIA", Location());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            R"(parsing time "ESTONIA" as "MST": cannot parse "ESTONIA" as "MST")");
}

TEST(TimeParse, LocationsForWallClocksAndOffsets) {
  Location paris = Zone("Europe/Paris");
  // No zone in the text: the wall clock of the location.
  Result<Time> t = ParseTimeInLocation(kDateTime, "2021-07-01 12:00:00", paris);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339(t.value()), "2021-07-01T12:00:00+02:00");
  // The result keeps the location itself and not just its offset for that day, so later arithmetic
  // can still follow daylight saving.
  EXPECT_EQ(t.value().location(), paris);
  // An offset the location has then keeps the location; another is a fixed zone.
  t = ParseTimeInLocation(kRFC3339, "2021-01-01T12:00:00+01:00", paris);
  ASSERT_TRUE(t.ok());
  // Paris is at +01:00 in January, so the offset in the text agrees with it and the named location
  // stays.
  EXPECT_EQ(t.value().location().name(), "Europe/Paris");
  EXPECT_EQ(t.value().Zone().abbrev, "CET");
  t = ParseTimeInLocation(kRFC3339, "2021-01-01T12:00:00+02:00", paris);
  ASSERT_TRUE(t.ok());
  // Paris is not at +02:00 in January, so the result gets an unnamed fixed zone of 7200 seconds
  // instead.
  EXPECT_EQ(t.value().location().name(), "");
  EXPECT_EQ(t.value().Zone().offset, 7200);
  // Without a location, no zone means UTC.
  t = ParseTime(kDateTime, "2021-07-01 12:00:00");
  ASSERT_TRUE(t.ok());
  // The expected number is noon UTC on that day. A parse in the machine's local zone would differ
  // wherever that zone is not UTC.
  EXPECT_EQ(t.value().Unix(), 1625140800);
}

TEST(Location, DatabaseZonesWithDaylightSaving) {
  Location ny = Zone("America/New_York");
  Location sydney = Zone("Australia/Sydney");
  // The times are built in UTC and moved into the zone below. On 2100-03-14, 07:00 UTC is 02:00
  // EST, the moment of the change, so it must already be EDT while one second earlier is still
  // EST. Sydney has its summer time in January.
  struct Case {
    Location loc;
    Time t;
    int32_t offset;
    const char* abbrev;
  } cases[] = {
      {ny, At(2021, 1, 15, 12, 0, 0, 0), -5 * 3600, "EST"},
      {ny, At(2021, 7, 15, 12, 0, 0, 0), -4 * 3600, "EDT"},
      // Past the database's last listed transition the zone's rule goes on.
      {ny, At(2040, 7, 15, 12, 0, 0, 0), -4 * 3600, "EDT"},
      {ny, At(2100, 12, 15, 12, 0, 0, 0), -5 * 3600, "EST"},
      {ny, At(2100, 3, 14, 7, 0, 0, 0), -4 * 3600, "EDT"},  // second Sunday of March 2100
      {ny, At(2100, 3, 14, 6, 59, 59, 0), -5 * 3600, "EST"},
      {sydney, At(2045, 1, 15, 0, 0, 0, 0), 11 * 3600, "AEDT"},
      {sydney, At(2045, 7, 15, 0, 0, 0, 0), 10 * 3600, "AEST"},
      {Zone("Asia/Tokyo"), At(2050, 7, 15, 0, 0, 0, 0), 9 * 3600, "JST"},
      {Zone("Asia/Dubai"), At(2021, 7, 15, 0, 0, 0, 0), 4 * 3600, "+04"},
      {Location(), At(2021, 7, 15, 0, 0, 0, 0), 0, "UTC"},
  };
  for (const Case& c : cases) {
    ZoneInfo z = c.t.In(c.loc).Zone();
    EXPECT_EQ(z.offset, c.offset) << c.loc.name() << " " << FormatRFC3339(c.t);
    EXPECT_EQ(z.abbrev, c.abbrev) << c.loc.name() << " " << FormatRFC3339(c.t);
  }
  // Wall clocks around the spring-forward gap of 2021-03-14 02:00 EST.
  EXPECT_EQ(FormatRFC3339(At(2021, 3, 14, 1, 59, 0, 0, ny)), "2021-03-14T01:59:00-05:00");
  EXPECT_EQ(FormatRFC3339(At(2021, 3, 14, 3, 0, 0, 0, ny)), "2021-03-14T03:00:00-04:00");
  // The wall clocks are 61 minutes apart but only one minute passes: 01:59 EST is 06:59 UTC and
  // 03:00 EDT is 07:00 UTC.
  EXPECT_EQ(At(2021, 3, 14, 3, 0, 0, 0, ny).Sub(At(2021, 3, 14, 1, 59, 0, 0, ny)), 60 * kSecond);
}

TEST(Location, LoadingAndNames) {
  // Zone names are case-sensitive. Relative and absolute paths must fail with the same message as
  // a name that does not exist.
  struct Case {
    const char* name;
    const char* want;  // the location's name, or the error
    bool ok;
  } cases[] = {
      {"", "UTC", true},
      {"UTC", "UTC", true},
      {"Local", "Local", true},
      {"Europe/Paris", "Europe/Paris", true},
      {"US/Eastern", "US/Eastern", true},
      {"Foo/Bar", "unknown time zone Foo/Bar", false},
      {"../../etc/passwd", "unknown time zone ../../etc/passwd", false},
      {"/etc/localtime", "unknown time zone /etc/localtime", false},
      {"europe/paris", "unknown time zone europe/paris", false},
  };
  for (const Case& c : cases) {
    Result<Location> loc = LoadLocation(c.name);
    // The check on ok has to end the test when it fails, because the next line uses it to choose
    // between reading the value and reading the error.
    ASSERT_EQ(loc.ok(), c.ok) << c.name;
    EXPECT_EQ(loc.ok() ? std::string(loc.value().name()) : loc.error().message(), c.want);
  }
  // Two separate loads of one zone must compare equal, so equality cannot rest on being the same
  // object.
  EXPECT_EQ(Zone("Europe/Paris"), Zone("Europe/Paris"));
  EXPECT_FALSE(Zone("Europe/Paris") == Zone("Europe/Berlin"));
  EXPECT_EQ(Location::Fixed("X", 60), Location::Fixed("X", 60));
  EXPECT_FALSE(Location::Fixed("X", 60) == Location::Fixed("X", 120));
  // A matching name and offset are not enough: a fixed zone called UTC is different from the
  // built-in UTC location.
  EXPECT_FALSE(Location::Fixed("UTC", 0) == Location());
}

TEST(Time, ZeroUnixAndArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  // Being zero is a matter of the instant, so moving to another zone does not change it, although
  // the wall clock there reads differently.
  EXPECT_TRUE(zero.In(Zone("Asia/Tokyo")).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(At(1, 1, 1, 0, 0, 0, 0), zero);

  Time t = Time::FromUnix(1614834367, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2021-03-04T05:06:07.5Z");
  EXPECT_EQ(t.UnixNano(), 1614834367500000000);
  // A negative nanosecond part borrows from the seconds: 10 s less 1 ns is 9999999999 ns.
  EXPECT_EQ(Time::FromUnix(10, -1).UnixNano(), 9999999999);
  // Seconds round down, not toward zero. One nanosecond before the epoch is second -1 with
  // 999999999 ns, which keeps the nanosecond part from going negative.
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999999999);
  // The 600 ms are there to force a carry: added to the .5 already present they pass a full
  // second. The subtraction on the next line borrows in the same way, 7.5 - 1.6 = 5.9.
  EXPECT_EQ(t.Add(kHour + 600 * kMillisecond).Sub(t), kHour + 600 * kMillisecond);
  EXPECT_EQ(FormatRFC3339Nano(t.Add(-kSecond - 600 * kMillisecond)), "2021-03-04T05:06:05.9Z");
  EXPECT_LT(t, t.Add(1));
  EXPECT_EQ(t.In(Zone("Asia/Tokyo")), t);  // same instant, another zone
  // 05:06 UTC is 14:06 in Tokyo, nine hours ahead.
  EXPECT_EQ(t.In(Zone("Asia/Tokyo")).Hour(), 14);
  // Saturation instead of overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A duration is a 64-bit count of nanoseconds, which reaches about 292 years. The roughly 2020
  // years between these times do not fit, so the result stops at the limit on the side of its
  // sign.
  EXPECT_EQ(zero.Sub(t), kMin);
  EXPECT_EQ(t.Sub(zero), kMax);
  EXPECT_EQ(zero.UnixNano(), kMin);
  Time far = Time::FromUnix(kMax, 0);
  // The far time is already at the largest second, so adding to it must leave it there and not
  // wrap round to the past.
  EXPECT_EQ(far.Add(kMax).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMin, 0).Add(kMin).Unix(), kMin);
  // The largest 64-bit count of seconds is about 292 billion years, so the calendar code must get
  // through years of that size without overflowing.
  EXPECT_GT(far.Year(), 292000000000);  // fields stay defined at the edges
  EXPECT_LT(Time::FromUnix(kMin, 0).Year(), -292000000000);
}

// Fields outside their range carry into the next larger one. In the fifth row hour 24 moves to
// January 2, then 60 minutes, 60 seconds and 1000000000 ns each add one unit, giving 01:01:01.
// Month 0 is December of the year before, so month -11 of 2021 is January 2020, and hour -1 steps
// back into 2019.
TEST(Time, DateNormalisesAndCivilFields) {
  struct Case {
    int64_t y, mo, d, h, mi, s, ns;
    const char* want;
  } cases[] = {
      {2021, 10, 32, 0, 0, 0, 0, "2021-11-01T00:00:00Z"},
      {2021, 0, 1, 0, 0, 0, 0, "2020-12-01T00:00:00Z"},
      {2021, 13, 1, 0, 0, 0, 0, "2022-01-01T00:00:00Z"},
      {2021, 3, 0, 0, 0, 0, 0, "2021-02-28T00:00:00Z"},
      {2021, 1, 1, 24, 60, 60, 1000000000, "2021-01-02T01:01:01Z"},
      {2021, 1, 1, 0, 0, 0, -1, "2020-12-31T23:59:59.999999999Z"},
      {2021, -11, 1, -1, 0, 0, 0, "2019-12-31T23:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns)), c.want);
  }
  // Date reports fields too large to represent as an error, unlike Add and Sub, which stop at the
  // limit.
  Result<Time> huge = Time::Date(std::numeric_limits<int64_t>::max(), 1, 1, 0, 0, 0, 0, Location());
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "time out of range");
  EXPECT_FALSE(
      Time::Date(2021, 1, 1, std::numeric_limits<int64_t>::max(), 0, 0, 0, Location()).ok());

  // The fields go in as Paris wall time and must come back the same, so civil reads them in the
  // time's own location and not in UTC.
  Civil c = At(2021, 3, 4, 5, 6, 7, 8, Zone("Europe/Paris")).civil();
  EXPECT_EQ(c.year, 2021);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 4);
  EXPECT_EQ(c.hour, 5);
  EXPECT_EQ(c.minute, 6);
  EXPECT_EQ(c.second, 7);
  EXPECT_EQ(c.nanosecond, 8);
  EXPECT_EQ(c.weekday, 4);  // Thursday
  // January and February 2021 have 31 + 28 days, so March 4 is day 63, counting from 1.
  EXPECT_EQ(c.yearday, 63);
  EXPECT_EQ(c.zone.abbrev, "CET");
  // Weekdays count from Sunday as 0, so Monday is 1 and the Thursday above is 4.
  EXPECT_EQ(Time().Weekday(), 1);  // 0001-01-01 was a Monday
  // 2020 is a leap year, so its last day is 366.
  EXPECT_EQ(At(2020, 12, 31, 0, 0, 0, 0).YearDay(), 366);
}

}  // namespace
}  // namespace fenra::base
