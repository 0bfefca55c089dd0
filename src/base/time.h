// Time with zones in the style of Go's time package: instants that carry their
// zone, IANA zones from the system's tz database, fixed-offset zones, layouts
// written as the reference time (Mon Jan 2 15:04:05 MST 2006), and RFC 3339.
#ifndef FENRA_BASE_TIME_H_
#define FENRA_BASE_TIME_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace fenra::base {

namespace internal {
struct Zone;
}  // namespace internal

// The zone in effect at one instant: its offset and its abbreviation.
struct ZoneInfo {
  int32_t offset = 0;  // seconds east of UTC
  std::string abbrev;  // "CET", "EDT", "+03"; empty for an unnamed fixed zone
};

// A time zone: UTC, a zone of the system's tz database, a fixed offset with a
// name, or the local zone. Immutable; copies are cheap and may be shared
// between threads. Zones of the tz database are made once per process and
// kept, so their number is bounded by the database; fixed zones live as long
// as the times that hold them.
class Location {
 public:
  // UTC.
  Location() = default;

  // The UTC zone, named "UTC".
  static Location UTC() { return Location(); }
  // The process's local zone, named "Local": the zone named by the TZ
  // variable (UTC when it is set but empty), else the system's /etc/localtime,
  // else UTC.
  static Location Local();
  // A zone that always has the given name and offset (seconds east of UTC).
  static Location Fixed(std::string_view name, int32_t offset);

  // The name the zone was made with: "UTC", "Local", "Europe/Paris", or the
  // fixed zone's name.
  std::string_view name() const;
  // The zone in effect at the Unix second `unix_sec`.
  ZoneInfo Lookup(int64_t unix_sec) const;
  // The offset that the abbreviation `abbrev` stands for in this zone around
  // the Unix second `unix_sec` (the period in effect and its neighbours), if
  // the zone uses that abbreviation there.
  std::optional<int32_t> LookupAbbrev(std::string_view abbrev, int64_t unix_sec) const;

  // The same zone: the same database zone, or fixed zones with equal name and
  // offset.
  friend bool operator==(const Location& a, const Location& b);

 private:
  explicit Location(std::shared_ptr<const internal::Zone> zone) : zone_(std::move(zone)) {}
  friend Result<Location> LoadLocation(std::string_view name);

  std::shared_ptr<const internal::Zone> zone_;  // null: UTC
};

// The location with the given name: "" and "UTC" give UTC, "Local" the local
// zone, any other name a zone of the system's tz database ("Europe/Paris").
// Fails with "unknown time zone NAME".
Result<Location> LoadLocation(std::string_view name);

// The fields of a time as a wall clock in its zone shows them.
struct Civil {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int32_t nanosecond = 0;
  int weekday = 1;  // 0 = Sunday .. 6 = Saturday
  int yearday = 1;  // 1..366
  ZoneInfo zone;
};

// An instant with nanosecond precision and the zone it is shown in. The zero
// value is 0001-01-01T00:00:00Z. Comparisons look at the instant only, like
// Go's Equal, Before and After: the same instant in two zones compares equal.
class Time {
 public:
  // The zero time.
  Time() = default;

  // The current wall-clock time in the local zone.
  static Time Now();
  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z
  // (nsec may lie outside 0..999999999), shown in `loc`.
  static Time FromUnix(int64_t sec, int64_t nsec = 0, const Location& loc = Location());
  // The instant `ns` nanoseconds after 1970-01-01T00:00:00Z, shown in `loc`.
  static Time FromUnixNano(int64_t ns, const Location& loc = Location());
  // The instant the wall clock of `loc` shows as the given fields. Fields
  // outside their usual ranges are carried into the next larger field
  // (October 32 is November 1, month 0 is December of the year before). Where
  // a wall-clock time occurs twice or not at all, one of the candidates is
  // chosen. Fails with "time out of range" when the result is not
  // representable.
  static Result<Time> Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                           int64_t second, int64_t nanosecond, const Location& loc);

  // True for the zero time (in any zone).
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // Seconds since 1970-01-01T00:00:00Z.
  int64_t Unix() const { return sec_; }
  // Nanoseconds since 1970-01-01T00:00:00Z, saturated at the int64 range.
  int64_t UnixNano() const;
  // The nanosecond within the second, 0..999999999.
  int32_t Nanosecond() const { return nsec_; }

  const Location& location() const { return loc_; }
  // The same instant shown in `loc`.
  Time In(const Location& loc) const;
  // The same instant shown in UTC.
  Time UTC() const { return In(Location()); }

  // The time `ns` nanoseconds later (earlier when negative).
  Time Add(int64_t ns) const;
  // The duration this - u in nanoseconds, saturated at the int64 range.
  int64_t Sub(const Time& u) const;

  // All wall-clock fields at once (one zone lookup).
  Civil civil() const;
  int64_t Year() const { return civil().year; }
  int Month() const { return civil().month; }
  int Day() const { return civil().day; }
  int Hour() const { return civil().hour; }
  int Minute() const { return civil().minute; }
  int Second() const { return civil().second; }
  int Weekday() const { return civil().weekday; }
  int YearDay() const { return civil().yearday; }
  // The zone in effect at this instant.
  ZoneInfo Zone() const { return loc_.Lookup(sec_); }

  // The time written with a reference-time layout (see ParseTime).
  std::string Format(std::string_view layout) const;
  // Appends the time written with a layout to out.
  void AppendFormat(std::string& out, std::string_view layout) const;
  // The default text form, "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  // <0, 0 or >0 as this instant is before, equal to or after u's.
  int Compare(const Time& u) const {
    if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
    return nsec_ < u.nsec_ ? -1 : nsec_ > u.nsec_ ? 1 : 0;
  }
  friend bool operator==(const Time& a, const Time& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec_ = kZeroUnix;  // Unix seconds
  int32_t nsec_ = 0;         // 0..999999999
  Location loc_;
};

// Named layouts.
inline constexpr std::string_view kReferenceLayout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kUnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kRubyDate = "Mon Jan 02 15:04:05 -0700 2006";
inline constexpr std::string_view kRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kRFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kKitchen = "3:04PM";
inline constexpr std::string_view kStamp = "Jan _2 15:04:05";
inline constexpr std::string_view kStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kStampMicro = "Jan _2 15:04:05.000000";
inline constexpr std::string_view kStampNano = "Jan _2 15:04:05.000000000";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

// Parses `value` written with `layout`, a picture of the reference time
// Monday, 2 January 2006, 15:04:05 in a zone seven hours west of UTC named
// MST. Elements: 2006 06 (year; 69..99 are 19xx, 00..68 20xx), January Jan 01 1
// (month), 02 _2 2 (day), 002 __2 (day of year), Monday Mon (weekday, read and
// not checked), 15 03 3 (hour), 04 4 (minute), 05 5 (second), .000 ,000
// (exactly that many fraction digits) .999 ,999 (an optional fraction), PM pm,
// MST (abbreviation), -0700 -07:00 -07 -070000 -07:00:00 (offset), and the
// offsets with Z for the sign, which also accept the letter Z for UTC. Every
// other byte must appear unchanged. A fraction of a second may follow the
// seconds even where the layout shows none. Fields the layout lacks are zero
// (month and day one). Without a zone the time is UTC; an offset that the
// local zone has at that instant gives the local zone, another a fixed zone;
// "UTC" gives UTC, an abbreviation the local zone uses there its offset in the
// local zone, and any other abbreviation a zone of that name with offset zero.
// Errors read `parsing time "VALUE" as "LAYOUT": cannot parse "REST" as
// "ELEMENT"`, `parsing time "VALUE": extra text: "REST"` or
// `parsing time "VALUE": month out of range` (and the like).
Result<Time> ParseTime(std::string_view layout, std::string_view value);
// Like ParseTime, but a time without a zone is read on the wall clock of
// `loc`, and offsets and abbreviations are matched against `loc`.
Result<Time> ParseTimeInLocation(std::string_view layout, std::string_view value,
                                 const Location& loc);
// ParseTime with the host's convention that an empty layout means RFC 3339.
Result<Time> ParsePyTime(std::string_view value, std::string_view layout);

// RFC 3339 to the second: "2006-01-02T15:04:05Z" or "...+02:00".
std::string FormatRFC3339(const Time& t);
// RFC 3339 with the fraction of a second, trailing zeros dropped.
std::string FormatRFC3339Nano(const Time& t);

}  // namespace fenra::base

#endif  // FENRA_BASE_TIME_H_
