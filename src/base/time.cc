// Instants: construction, arithmetic and wall-clock fields.
#include "base/time.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "base/internal/civil.h"

namespace fenra::base {

namespace {

using internal::CivilFromDays;
using internal::DaysFromCivil;
using internal::FloorDiv;
using internal::FloorMod;
using internal::kSecondsPerDay;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

int64_t Clamp128(__int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

__int128 FloorDiv128(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNano(ns, Location::Local());
}

Time Time::FromUnix(int64_t sec, int64_t nsec, const Location& loc) {
  Time t;
  __int128 s = static_cast<__int128>(sec) + FloorDiv(nsec, kNanosPerSecond);
  int32_t n = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  if (s > kInt64Max) {
    s = kInt64Max;
    n = kNanosPerSecond - 1;
  } else if (s < kInt64Min) {
    s = kInt64Min;
    n = 0;
  }
  t.sec_ = static_cast<int64_t>(s);
  t.nsec_ = n;
  t.loc_ = loc;
  return t;
}

Time Time::FromUnixNano(int64_t ns, const Location& loc) { return FromUnix(0, ns, loc); }

Result<Time> Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second, int64_t nanosecond, const Location& loc) {
  // Carry each field into the next larger one; 128 bits hold every step.
  __int128 ns = nanosecond;
  __int128 s = second + FloorDiv128(ns, kNanosPerSecond);
  ns -= FloorDiv128(ns, kNanosPerSecond) * kNanosPerSecond;
  __int128 mi = minute + FloorDiv128(s, 60);
  s -= FloorDiv128(s, 60) * 60;
  __int128 h = hour + FloorDiv128(mi, 60);
  mi -= FloorDiv128(mi, 60) * 60;
  __int128 d = day + FloorDiv128(h, 24);
  h -= FloorDiv128(h, 24) * 24;
  __int128 mo = static_cast<__int128>(month) - 1;
  __int128 y = year + FloorDiv128(mo, 12);
  mo -= FloorDiv128(mo, 12) * 12;
  // Int64 seconds reach about 2.9e11 years either way.
  constexpr int64_t kMaxYear = 1000000000000;
  if (y > kMaxYear || y < -kMaxYear) return Error("time out of range");
  __int128 days = DaysFromCivil(static_cast<int64_t>(y), static_cast<int>(mo) + 1, 1) + d - 1;
  __int128 local = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  // Keep a day of room for the zone offset.
  if (local > kInt64Max - kSecondsPerDay || local < kInt64Min + kSecondsPerDay) {
    return Error("time out of range");
  }
  int64_t wall = static_cast<int64_t>(local);
  // The instant is wall - offset for an offset in effect at that instant. A
  // zone changes its offset at most once within a day, so the offsets a day
  // before and a day after the wall time (read as an instant), and the one at
  // it, are the only candidates. A wall time that two of them name (the hour
  // repeated when clocks go back) is taken at its first occurrence; one that
  // none names (the hour skipped when clocks go forward) is read with the
  // offset from before the change, which moves it forward by the gap.
  auto at = [&](int64_t off) {
    return static_cast<int64_t>(
        std::clamp<__int128>(static_cast<__int128>(wall) - off, kInt64Min, kInt64Max));
  };
  int64_t before = loc.Lookup(at(kSecondsPerDay)).offset;
  std::optional<int64_t> unix;
  const int64_t candidates[] = {before, loc.Lookup(wall).offset,
                                loc.Lookup(at(-kSecondsPerDay)).offset};
  for (int64_t off : candidates) {
    int64_t u = at(off);
    if (loc.Lookup(u).offset == off && (!unix || u < *unix)) unix = u;
  }
  return FromUnix(unix.value_or(at(before)), static_cast<int64_t>(ns), loc);
}

int64_t Time::UnixNano() const {
  return Clamp128(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

Time Time::In(const Location& loc) const {
  Time t = *this;
  t.loc_ = loc;
  return t;
}

Time Time::Add(int64_t ns) const {
  __int128 s = static_cast<__int128>(sec_) + FloorDiv(ns, kNanosPerSecond);
  int64_t n = nsec_ + FloorMod(ns, kNanosPerSecond);
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    ++s;
  }
  Time t = *this;
  if (s > kInt64Max) {
    t.sec_ = kInt64Max;
    t.nsec_ = kNanosPerSecond - 1;
  } else if (s < kInt64Min) {
    t.sec_ = kInt64Min;
    t.nsec_ = 0;
  } else {
    t.sec_ = static_cast<int64_t>(s);
    t.nsec_ = static_cast<int32_t>(n);
  }
  return t;
}

int64_t Time::Sub(const Time& u) const {
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Clamp128(d);
}

Civil Time::civil() const {
  Civil c;
  c.zone = loc_.Lookup(sec_);
  int64_t days = FloorDiv(sec_, kSecondsPerDay);
  int64_t sod = FloorMod(sec_, kSecondsPerDay) + c.zone.offset;
  days += FloorDiv(sod, kSecondsPerDay);
  sod = FloorMod(sod, kSecondsPerDay);
  internal::YMD ymd = CivilFromDays(days);
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nsec_;
  c.weekday = internal::WeekdayFromDays(days);
  c.yearday = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1)) + 1;
  return c;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::string FormatRFC3339(const Time& t) { return t.Format(kRFC3339); }

std::string FormatRFC3339Nano(const Time& t) { return t.Format(kRFC3339Nano); }

}  // namespace fenra::base
