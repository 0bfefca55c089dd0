// The layout engine: formatting and parsing with layouts written as the
// reference time Mon Jan 2 15:04:05 MST 2006.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/duration.h"
#include "base/internal/civil.h"
#include "base/time.h"

namespace fenra::base {

namespace {

// The elements a layout can hold.
enum class Elem : uint8_t {
  // No element is left; the chunk is literal text up to the end of the layout.
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .000 or ,000: exactly that many digits
  kFracSecond9,            // .999 or ,999: trailing zeros dropped
};

// A layout split at its first element: literal text, then the element.
struct Chunk {
  size_t prefix = 0;  // bytes of literal text before the element
  Elem elem = Elem::kNone;
  size_t len = 0;  // bytes of the element
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Scans for the first position where an element starts. Callers handle the prefix, drop prefix +
// len bytes and call again: "2006-01" gives the year with prefix 0 and length 4, then from "-01"
// the zero-padded month with prefix 1 and length 2. Where one spelling begins another, the longer
// is tested first.
Chunk NextChunk(std::string_view layout) {
  const size_t n = layout.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view rest = layout.substr(i);
    auto at = [&](std::string_view s) { return rest.starts_with(s); };
    switch (layout[i]) {
      case 'J':
        if (at("January")) return {i, Elem::kLongMonth, 7};
        if (at("Jan")) return {i, Elem::kMonth, 3};
        break;
      case 'M':
        if (at("Monday")) return {i, Elem::kLongWeekDay, 6};
        if (at("Mon")) return {i, Elem::kWeekDay, 3};
        if (at("MST")) return {i, Elem::kTZ, 3};
        break;
      case '0':
        if (at("002")) return {i, Elem::kZeroYearDay, 3};
        // The second digit picks the element: "02" takes index 1, the day. Other pairs such as
        // "00" or "07" stay literal here.
        if (i + 1 < n && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                           Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return {i, kZero[layout[i + 1] - '1'], 2};
        }
        break;
      case '1':
        if (at("15")) return {i, Elem::kHour, 2};
        // A bare digit counts as an element even inside a longer number, so "10" in a layout is a
        // month followed by a literal 0.
        return {i, Elem::kNumMonth, 1};
      case '2':
        if (at("2006")) return {i, Elem::kLongYear, 4};
        return {i, Elem::kDay, 1};
      case '_':
        // "_2006" is an underscore before a year, not a padded day.
        if (at("_2006")) return {i + 1, Elem::kLongYear, 4};
        if (at("_2")) return {i, Elem::kUnderDay, 2};
        // The "_2" test cannot catch this form, because its second byte is an underscore.
        if (at("__2")) return {i, Elem::kUnderYearDay, 3};
        break;
      case '3':
        return {i, Elem::kHour12, 1};
      case '4':
        return {i, Elem::kMinute, 1};
      case '5':
        return {i, Elem::kSecond, 1};
      case 'P':
        if (at("PM")) return {i, Elem::kPM, 2};
        break;
      case 'p':
        if (at("pm")) return {i, Elem::kpm, 2};
        break;
      case '-':
        // The forms with seconds come before those with minutes, and the bare hour is last;
        // otherwise "-07" would match first and leave the rest as literal text.
        if (at("-070000")) return {i, Elem::kNumSecondsTZ, 7};
        if (at("-07:00:00")) return {i, Elem::kNumColonSecondsTZ, 9};
        if (at("-0700")) return {i, Elem::kNumTZ, 5};
        if (at("-07:00")) return {i, Elem::kNumColonTZ, 6};
        if (at("-07")) return {i, Elem::kNumShortTZ, 3};
        break;
      case 'Z':
        if (at("Z070000")) return {i, Elem::kISO8601SecondsTZ, 7};
        if (at("Z07:00:00")) return {i, Elem::kISO8601ColonSecondsTZ, 9};
        if (at("Z0700")) return {i, Elem::kISO8601TZ, 5};
        if (at("Z07:00")) return {i, Elem::kISO8601ColonTZ, 6};
        if (at("Z07")) return {i, Elem::kISO8601ShortTZ, 3};
        break;
      case '.':
      case ',':
        // A separator and a run of zeros or nines is a fraction, unless more
        // digits follow the run.
        if (i + 1 < n && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char d = layout[i + 1];
          size_t j = i + 1;
          while (j < n && layout[j] == d) ++j;
          // In "15.04" the run after the dot is a single 0 followed by 4, so the dot stays literal
          // and "04" is found as the minute.
          if (j == n || !IsDigit(layout[j])) {
            // The length counts the separator, so ".000" has length 4 and asks for three digits.
            return {i, d == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, j - i};
          }
        }
        break;
      default:
        break;
    }
  }
  return {n, Elem::kNone, 0};
}

// Lets the parser tell whether a fraction after the seconds belongs to the layout's next element.
bool IsFraction(Elem e) { return e == Elem::kFracSecond0 || e == Elem::kFracSecond9; }

// Indexed by month - 1. The short names are the first three letters of these, in formatting and
// parsing alike.
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed by Civil::weekday, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Appends v in decimal, zero-padded to `width` digits, with a leading '-'
// when negative.
void AppendInt(std::string& out, int64_t v, int width, char pad = '0') {
  // The largest magnitude of an int64 has 19 digits, so 24 bytes are enough.
  char buf[24];
  int n = 0;
  // Negating as unsigned keeps the smallest int64 correct, whose magnitude does not fit in an
  // int64.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Digits are stored last first and copied out backwards. The body runs at least once, so zero
  // gives "0".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  // The sign is not part of the width: -5 with width 4 gives "-0005".
  for (int i = n; i < width; ++i) out += pad;
  while (n > 0) out += buf[--n];
}

// Appends the zone offset (seconds) as [+-]hh[[:]mm[[:]ss]].
void AppendOffset(std::string& out, int32_t offset, bool colon, bool minutes, bool seconds) {
  // The sign is written separately because the hour may be zero: -1800 gives "-0030". Parts that
  // are not asked for are cut off, not rounded.
  out += offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  AppendInt(out, a / 3600, 2);
  if (minutes) {
    if (colon) out += ':';
    AppendInt(out, a / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out += ':';
    AppendInt(out, a % 60, 2);
  }
}

}  // namespace

void Time::AppendFormat(std::string& out, std::string_view layout) const {
  // The fields are worked out once, so all elements of the layout agree and the zone is looked up
  // a single time.
  const Civil c = civil();
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    out.append(layout.substr(0, ch.prefix));
    // Without an element the prefix was the whole remainder, which has just been written.
    if (ch.elem == Elem::kNone) break;
    // Taken before the layout is advanced; the view stays good because only the layout's start
    // moves, not its bytes.
    std::string_view elem = layout.substr(ch.prefix, ch.len);
    layout.remove_prefix(ch.prefix + ch.len);
    switch (ch.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear:
        // The remainder is negative for years below zero, and the sign is dropped: -5 gives "05".
        AppendInt(out, std::llabs(c.year % 100), 2);
        break;
      case Elem::kLongYear:
        // Four is a minimum, so year 12345 is written with all five digits.
        AppendInt(out, c.year, 4);
        break;
      case Elem::kMonth:
        out += kLongMonths[c.month - 1].substr(0, 3);
        break;
      case Elem::kLongMonth:
        out += kLongMonths[c.month - 1];
        break;
      case Elem::kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case Elem::kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case Elem::kWeekDay:
        out += kLongDays[c.weekday].substr(0, 3);
        break;
      case Elem::kLongWeekDay:
        out += kLongDays[c.weekday];
        break;
      case Elem::kDay:
        AppendInt(out, c.day, 0);
        break;
      case Elem::kUnderDay:
        AppendInt(out, c.day, 2, ' ');
        break;
      case Elem::kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case Elem::kUnderYearDay:
        AppendInt(out, c.yearday, 3, ' ');
        break;
      case Elem::kZeroYearDay:
        AppendInt(out, c.yearday, 3);
        break;
      case Elem::kHour:
        AppendInt(out, c.hour, 2);
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12: {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        int h = c.hour % 12;
        AppendInt(out, h == 0 ? 12 : h, ch.elem == Elem::kZeroHour12 ? 2 : 0);
        break;
      }
      case Elem::kMinute:
        AppendInt(out, c.minute, 0);
        break;
      case Elem::kZeroMinute:
        AppendInt(out, c.minute, 2);
        break;
      case Elem::kSecond:
        AppendInt(out, c.second, 0);
        break;
      case Elem::kZeroSecond:
        AppendInt(out, c.second, 2);
        break;
      case Elem::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Elem::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Elem::kISO8601TZ:
      case Elem::kISO8601SecondsTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ColonSecondsTZ:
      case Elem::kNumTZ:
      case Elem::kNumSecondsTZ:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumColonSecondsTZ: {
        bool iso = elem[0] == 'Z';
        // Only the Z forms shorten a zero offset to the letter; "-07:00" writes it as "+00:00".
        if (iso && c.zone.offset == 0) {
          out += 'Z';
          break;
        }
        bool colon = elem.find(':') != std::string_view::npos;
        // The digit count gives the precision: "-07" has two, "-07:00" four and "Z07:00:00" six.
        auto digits = std::count_if(elem.begin(), elem.end(), IsDigit);
        AppendOffset(out, c.zone.offset, colon, digits >= 4, digits >= 6);
        break;
      }
      case Elem::kTZ:
        if (!c.zone.abbrev.empty()) {
          out += c.zone.abbrev;
        } else {
          // A zone without an abbreviation shows its offset instead, such as "+0530".
          AppendOffset(out, c.zone.offset, false, true, false);
        }
        break;
      case Elem::kFracSecond0:
      case Elem::kFracSecond9: {
        char digits[10];
        int32_t ns = c.nanosecond;
        // Filling from the right keeps leading zeros: 5000000 ns becomes "005000000".
        for (int i = 8; i >= 0; --i) {
          digits[i] = static_cast<char>('0' + ns % 10);
          ns /= 10;
        }
        size_t want = elem.size() - 1;
        if (ch.elem == Elem::kFracSecond0) {
          out += elem[0];
          // Digits are cut, not rounded: 1999999 ns under ".000" gives ".001". Places beyond the
          // ninth are filled with zeros.
          out.append(digits, std::min<size_t>(want, 9));
          if (want > 9) out.append(want - 9, '0');
        } else {
          size_t k = std::min<size_t>(want, 9);
          while (k > 0 && digits[k - 1] == '0') --k;
          // When all the wanted digits are zero, the separator is left out as well.
          if (k > 0) {
            out += elem[0];
            out.append(digits, k);
          }
        }
        break;
      }
    }
  }
}

std::string Time::Format(std::string_view layout) const {
  std::string out;
  out.reserve(layout.size() + 10);
  AppendFormat(out, layout);
  return out;
}

// Parsing -------------------------------------------------------------------------

namespace {

// Reads one or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& v, bool fixed, int* out) {
  // On failure v and the result stay untouched, which also holds for the digit readers below.
  // Without `fixed` a second digit is taken whenever there is one, so "123" reads as 12 and leaves
  // "3".
  if (v.empty() || !IsDigit(v[0])) return false;
  if (v.size() < 2 || !IsDigit(v[1])) {
    if (fixed) return false;
    *out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  *out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Reads one to three digits (exactly three when `fixed`).
bool GetNum3(std::string_view& v, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && i < v.size() && IsDigit(v[i]); ++i) n = n * 10 + (v[i] - '0');
  // The loop stops at three digits or at the first other byte, so "45" passes only when the width
  // is not fixed.
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  v.remove_prefix(i);
  return true;
}

// Reads exactly `n` digits.
bool GetDigits(std::string_view& v, size_t n, int* out) {
  if (v.size() < n) return false;
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    // The result is stored only after all digits pass; ZoneAbbrevLength relies on this to keep its
    // minutes at zero when there are none.
    if (!IsDigit(v[i])) return false;
    x = x * 10 + (v[i] - '0');
  }
  *out = x;
  v.remove_prefix(n);
  return true;
}

// Matches one of `names` (or their first three letters) at the start of v,
// ignoring ASCII case; returns its index.
template <size_t N>
int Lookup(std::string_view& v, const std::array<std::string_view, N>& names, bool short_form) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = short_form ? names[i].substr(0, 3) : names[i];
    if (v.size() < name.size()) continue;
    bool eq = true;
    // Setting bit 0x20 folds the two cases of a letter. The names hold letters alone, so no other
    // byte can match. No name is the start of another in its table, so the first match is the
    // right one.
    for (size_t k = 0; k < name.size() && eq; ++k) eq = (v[k] | 0x20) == (name[k] | 0x20);
    if (eq) {
      v.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The length of a zone abbreviation at the start of v, 0 when there is none:
// "GMT" with an optional signed hour ("GMT+3"), a sign and two or four digits
// ("+03", "-0330", as the tz database names some zones), or three to five
// letters that begin and end in upper case ("MST", "CEST", "ChST").
// `offset` receives the offset the abbreviation itself states.
size_t ZoneAbbrevLength(std::string_view v, int32_t* offset) {
  *offset = 0;
  if (v.starts_with("GMT")) {
    std::string_view rest = v.substr(3);
    if (rest.size() >= 2 && (rest[0] == '+' || rest[0] == '-') && IsDigit(rest[1])) {
      size_t i = 1;
      int h = 0;
      while (i < rest.size() && IsDigit(rest[i]) && h <= 23) h = h * 10 + (rest[i++] - '0');
      // Longer numbers belong to an offset element that follows.
      if (h <= 23 && (i == rest.size() || !IsDigit(rest[i]))) {
        *offset = (rest[0] == '-' ? -h : h) * 3600;
        // "GMT-3" states -10800 seconds and has length 5.
        return 3 + i;
      }
    }
    // For "GMT+0300" the number grows past 23, so only "GMT" is taken and "+0300" is left for the
    // next element.
    return 3;
  }
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    std::string_view d = v.substr(1);
    int hh, mm = 0;
    // "-0330" gives -12600 seconds and length 5; "+03" gives 10800 and length 3.
    if (!GetDigits(d, 2, &hh) || hh > 24) return 0;
    size_t len = 3;
    if (GetDigits(d, 2, &mm)) {
      if (mm > 59) return 0;
      len = 5;
    }
    *offset = (v[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
    return len;
  }
  size_t n = 0;
  while (n < v.size() && IsLetter(v[n])) ++n;
  // n counts the whole run of letters, so a longer word is refused rather than cut to five.
  if (n < 3 || n > 5 || !IsUpper(v[0]) || !IsUpper(v[n - 1])) return 0;
  return n;
}

// The nanoseconds of the digits after a fraction's separator (up to nine are
// significant).
int32_t FractionNanos(std::string_view digits) {
  int32_t ns = 0;
  // Missing places count as zeros, so "25" gives 250000000; digits after the ninth are ignored.
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

// Walks layout and value in step, first matching the literal text before an element and then
// reading the element. Fields are only collected in the loop and combined after it, because a
// layout may name them in any order. `default_loc` applies when the text names no zone; `zone_loc`
// is where an offset or abbreviation is looked up.
Result<Time> Parse(std::string_view layout, std::string_view value, const Location& default_loc,
                   const Location& zone_loc) {
  // The layout is consumed by the loop, while error texts quote all of it.
  const std::string_view full_layout = layout;
  auto cannot_parse = [&](std::string_view rest, std::string_view elem) {
    return Error("parsing time " + QuoteForError(value) + " as " + QuoteForError(full_layout) +
                 ": cannot parse " + QuoteForError(rest) + " as " + QuoteForError(elem));
  };
  auto failed = [&](std::string_view message) {
    return Error("parsing time " + QuoteForError(value) + std::string(message));
  };
  auto out_of_range = [&](std::string_view what) {
    return failed(": " + std::string(what) + " out of range");
  };

  int64_t year = 0;
  // -1 means not given, which lets a day of the year be checked against just those fields the text
  // holds.
  int month = -1, day = -1, yday = -1;
  int hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pm = false, am = false;
  bool utc = false;
  std::optional<int32_t> zone_offset;
  std::string_view zone_name;
  int32_t zone_name_offset = 0;

  std::string_view v = value;
  for (;;) {
    Chunk ch = NextChunk(layout);
    std::string_view literal = layout.substr(0, ch.prefix);
    if (!v.starts_with(literal)) return cannot_parse(v, literal);
    v.remove_prefix(literal.size());
    if (ch.elem == Elem::kNone) {
      // The layout is used up, so whatever remains of the value is an error.
      if (!v.empty()) return failed(": extra text: " + QuoteForError(v));
      break;
    }
    std::string_view elem = layout.substr(ch.prefix, ch.len);
    layout.remove_prefix(ch.prefix + ch.len);
    // An element may consume part of its text before failing; the error quotes from where the
    // element began.
    const std::string_view hold = v;
    bool ok = true;
    switch (ch.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear: {
        int y = 0;
        ok = GetDigits(v, 2, &y);
        // 69 becomes 1969 and 68 becomes 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Elem::kLongYear: {
        int y = 0;
        // Exactly four digits and no sign keep the year within 0..9999, which the final conversion
        // relies on.
        ok = GetDigits(v, 4, &y);
        year = y;
        break;
      }
      case Elem::kMonth:
      case Elem::kLongMonth: {
        int m = Lookup(v, kLongMonths, ch.elem == Elem::kMonth);
        ok = m >= 0;
        month = m + 1;
        break;
      }
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        ok = GetNum(v, ch.elem == Elem::kZeroMonth, &month);
        // A number that was read but is out of range returns its own error at once and does not
        // reach the general "cannot parse" one.
        if (ok && (month < 1 || month > 12)) return out_of_range("month");
        break;
      case Elem::kWeekDay:
      case Elem::kLongWeekDay:
        // The index is dropped, so a weekday that contradicts the date is accepted.
        ok = Lookup(v, kLongDays, ch.elem == Elem::kWeekDay) >= 0;
        break;
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        // The padding is optional: both " 5" and "5" are read.
        if (ch.elem == Elem::kUnderDay && v.starts_with(' ')) v.remove_prefix(1);
        ok = GetNum(v, ch.elem == Elem::kZeroDay, &day);
        // Only a first bound; the month's length is checked after the loop, when year and month
        // are known.
        if (ok && (day < 1 || day > 31)) return out_of_range("day");
        break;
      case Elem::kUnderYearDay:
      case Elem::kZeroYearDay:
        if (ch.elem == Elem::kUnderYearDay) {
          // Up to two spaces of padding, as formatting writes for a one-digit day of the year.
          for (int i = 0; i < 2 && v.starts_with(' '); ++i) v.remove_prefix(1);
        }
        ok = GetNum3(v, ch.elem == Elem::kZeroYearDay, &yday);
        if (ok && (yday < 1 || yday > 366)) return out_of_range("day-of-year");
        break;
      case Elem::kHour:
        ok = GetNum(v, false, &hour);
        if (ok && hour > 23) return out_of_range("hour");
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        ok = GetNum(v, ch.elem == Elem::kZeroHour12, &hour);
        // The marker for morning or afternoon may come later in the text, so the hour is adjusted
        // after the loop.
        if (ok && hour > 12) return out_of_range("hour");
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        ok = GetNum(v, ch.elem == Elem::kZeroMinute, &minute);
        if (ok && minute > 59) return out_of_range("minute");
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        ok = GetNum(v, ch.elem == Elem::kZeroSecond, &second);
        if (!ok) break;
        if (second > 59) return out_of_range("second");
        // A fraction may follow the seconds even where the layout shows
        // none, unless the layout's next element is that fraction.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v[1]) &&
            !IsFraction(NextChunk(layout).elem)) {
          // Counting starts after the separator: for ".25" i ends at 3 and the digits are "25".
          size_t i = 1;
          while (i < v.size() && IsDigit(v[i])) ++i;
          nsec = FractionNanos(v.substr(1, i - 1));
          v.remove_prefix(i);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        // The layout's case is binding: "PM" reads "PM" or "AM" but not "pm".
        bool upper = ch.elem == Elem::kPM;
        std::string_view p = v.substr(0, 2);
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
          break;
        }
        v.remove_prefix(2);
        break;
      }
      case Elem::kISO8601TZ:
      case Elem::kISO8601SecondsTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ColonSecondsTZ:
      case Elem::kNumTZ:
      case Elem::kNumSecondsTZ:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumColonSecondsTZ: {
        // The numeric forms do not take the letter and fail on it below.
        if (elem[0] == 'Z' && v.starts_with('Z')) {
          v.remove_prefix(1);
          utc = true;
          break;
        }
        if (v.empty() || (v[0] != '+' && v[0] != '-')) {
          ok = false;
          break;
        }
        int sign = v[0] == '-' ? -1 : 1;
        v.remove_prefix(1);
        // The element's shape after the sign: hh, then mm and ss in order,
        // with a colon before each where the layout has one.
        std::string_view shape = elem.substr(1);
        int parts[3] = {0, 0, 0};
        int k = 0;
        while (ok && !shape.empty()) {
          if (shape[0] == ':') {
            ok = v.starts_with(':');
            if (ok) v.remove_prefix(1);
            shape.remove_prefix(1);
            continue;
          }
          // The shapes hold at most three pairs of digits, which bounds k. With "-07:00", the text
          // "+05:30" fills 5 and 30 and gives 19800 seconds.
          ok = GetDigits(v, 2, &parts[k++]);
          shape.remove_prefix(2);
        }
        if (!ok) break;
        if (parts[0] > 24) return out_of_range("time zone offset hour");
        if (parts[1] > 59) return out_of_range("time zone offset minute");
        if (parts[2] > 59) return out_of_range("time zone offset second");
        zone_offset = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
        break;
      }
      case Elem::kTZ: {
        // Tested first, as "UTC" would otherwise pass as an ordinary three-letter abbreviation.
        if (v.starts_with("UTC")) {
          v.remove_prefix(3);
          utc = true;
          break;
        }
        // The call also records the offset stated by forms such as "GMT+3", used at the end if the
        // zone does not know the abbreviation.
        size_t n = ZoneAbbrevLength(v, &zone_name_offset);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = v.substr(0, n);
        v.remove_prefix(n);
        break;
      }
      case Elem::kFracSecond0: {
        size_t digits = elem.size() - 1;
        // The size test comes first so that the reads of v[0] and v[i] stay in range. Either
        // separator is accepted, whichever the layout shows.
        if (v.size() < digits + 1 || (v[0] != '.' && v[0] != ',')) {
          ok = false;
          break;
        }
        for (size_t i = 1; i <= digits && ok; ++i) ok = IsDigit(v[i]);
        if (!ok) break;
        nsec = FractionNanos(v.substr(1, digits));
        v.remove_prefix(digits + 1);
        break;
      }
      case Elem::kFracSecond9: {
        // The fraction may be absent; present, all its digits are read.
        if (v.size() < 2 || (v[0] != '.' && v[0] != ',') || !IsDigit(v[1])) break;
        size_t i = 1;
        while (i < v.size() && IsDigit(v[i])) ++i;
        // The digits may outnumber the nines in the layout: ".123456" is read in full under
        // ".999".
        nsec = FractionNanos(v.substr(1, i - 1));
        v.remove_prefix(i);
        break;
      }
    }
    if (!ok) return cannot_parse(hold, elem);
  }

  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. An hour already above 12 is left alone.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    if (yday > (internal::IsLeap(year) ? 366 : 365)) return out_of_range("day-of-year");
    // Day 60 is March 1 in 2023 but February 29 in 2024.
    internal::YMD ymd = internal::CivilFromDays(internal::DaysFromCivil(year, 1, 1) + yday - 1);
    // A month or day that is also given must agree; the day of the year does not override it
    // silently.
    if (month >= 0 && month != ymd.month) return failed(": day-of-year does not match month");
    if (day >= 0 && day != ymd.day) return failed(": day-of-year does not match day");
    month = ymd.month;
    day = ymd.day;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Time::Date would carry February 30 into March, so it has to be refused here.
  if (day > internal::DaysInMonth(year, month)) return out_of_range("day");

  auto at = [&](const Location& loc) {
    // Years 0..9999 with valid fields are always representable.
    return Time::Date(year, month, day, hour, minute, second, nsec, loc).value();
  };
  // A "Z" or "UTC" in the text wins over an offset or abbreviation read from another element.
  if (utc) return at(Location());
  if (zone_offset) {
    // The fields are read as if in UTC and the offset is then taken off: 12:00 at +02:00 is 10:00
    // UTC.
    Time t = at(Location()).Add(-static_cast<int64_t>(*zone_offset) * 1000000000);
    // The zone applies when it had this offset then, and the abbreviation the
    // text gives (if any) is its own; otherwise the offset stands alone,
    // under the abbreviation the text gives.
    ZoneInfo in_zone = zone_loc.Lookup(t.Unix());
    if (in_zone.offset == *zone_offset && (zone_name.empty() || in_zone.abbrev == zone_name)) {
      return t.In(zone_loc);
    }
    return t.In(Location::Fixed(zone_name, *zone_offset));
  }
  if (!zone_name.empty()) {
    // The fields taken as UTC are only near the real instant, but that is enough to look up the
    // abbreviation; its offset then gives the exact one.
    Time t = at(Location());
    if (std::optional<int32_t> off = zone_loc.LookupAbbrev(zone_name, t.Unix())) {
      return t.Add(-static_cast<int64_t>(*off) * 1000000000).In(zone_loc);
    }
    // An abbreviation the zone does not use: offset zero (or the offset the
    // abbreviation states), under that name.
    return t.Add(-static_cast<int64_t>(zone_name_offset) * 1000000000)
        .In(Location::Fixed(zone_name, zone_name_offset));
  }
  // No zone in the text: the fields are the wall clock of `default_loc`, with skipped and repeated
  // hours settled by Time::Date.
  return at(default_loc);
}

}  // namespace

Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  // A text without a zone is UTC, while offsets and abbreviations are still matched against the
  // local zone.
  return Parse(layout, value, Location(), Location::Local());
}

Result<Time> ParseTimeInLocation(std::string_view layout, std::string_view value,
                                 const Location& loc) {
  return Parse(layout, value, loc, loc);
}

Result<Time> ParsePyTime(std::string_view value, std::string_view layout) {
  // The value comes first here, the reverse of ParseTime, so the arguments are swapped.
  return ParseTime(layout.empty() ? kRFC3339 : layout, value);
}

}  // namespace fenra::base
