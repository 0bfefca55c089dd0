// Locations: UTC, fixed zones, and zones of the system's tz database read
// through Howard Hinnant's date/tz, extended past the database's last
// transition by the POSIX TZ rule that ends each TZif file.
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "base/internal/civil.h"
#include "base/time.h"

namespace fenra::base {

namespace {

using internal::CivilFromDays;
using internal::DaysFromCivil;
using internal::DaysInMonth;
using internal::FloorDiv;
using internal::FloorMod;
using internal::kSecondsPerDay;
using internal::WeekdayFromDays;

constexpr char kZoneinfoDir[] = "/usr/share/zoneinfo/";

// Instants handed to date/tz stay inside the years it handles (about ±32767);
// beyond them the first or last period of the zone applies anyway.
constexpr int64_t kMinQuery = -1000000000000;  // year -29719
constexpr int64_t kMaxQuery = 900000000000;    // year 30489
// A period ending after this (year 10000) is the zone's last one.
constexpr int64_t kOpenEnded = 253402300800;

// The rule of a POSIX TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), which a TZif
// file carries for instants after its last transition.
struct PosixRule {
  struct When {
    char kind = 'M';  // 'J' (day 1..365, no Feb 29), 'N' (day 0..365), 'M' (month.week.day)
    int a = 0, b = 0, c = 0;
    int32_t time = 7200;  // local seconds after midnight
  };
  std::string std_abbrev, dst_abbrev;
  int32_t std_offset = 0, dst_offset = 0;  // east of UTC
  bool has_dst = false;
  When start, end;

  // The zone in effect at the Unix second t.
  ZoneInfo Lookup(int64_t t) const {
    if (!has_dst) return {std_offset, std_abbrev};
    int64_t days = FloorDiv(t, kSecondsPerDay) +
                   FloorDiv(FloorMod(t, kSecondsPerDay) + std_offset, kSecondsPerDay);
    int64_t year = CivilFromDays(days).year;
    // Years this far out cannot hold the rule's seconds in int64; the
    // standard offset serves them.
    if (year > 100000000000 || year < -100000000000) return {std_offset, std_abbrev};
    int64_t begin = LocalSeconds(start, year) - std_offset;
    int64_t finish = LocalSeconds(end, year) - dst_offset;
    bool dst = begin < finish ? (begin <= t && t < finish) : !(finish <= t && t < begin);
    return dst ? ZoneInfo{dst_offset, dst_abbrev} : ZoneInfo{std_offset, std_abbrev};
  }

  static int64_t LocalSeconds(const When& w, int64_t year) {
    int64_t day;
    switch (w.kind) {
      case 'J':
        day = DaysFromCivil(year, 1, 1) + w.a - 1 + (internal::IsLeap(year) && w.a >= 60);
        break;
      case 'N':
        day = DaysFromCivil(year, 1, 1) + w.a;
        break;
      default: {
        int64_t first = DaysFromCivil(year, w.a, 1);
        int mday = 1 + (w.c - WeekdayFromDays(first) + 7) % 7 + (w.b - 1) * 7;
        while (mday > DaysInMonth(year, w.a)) mday -= 7;
        day = first + mday - 1;
      }
    }
    return day * kSecondsPerDay + w.time;
  }
};

// Parses the POSIX TZ strings that TZif files end with. Malformed text gives
// no rule, and date/tz's last period then stands.
class PosixParser {
 public:
  explicit PosixParser(std::string_view s) : s_(s) {}

  std::optional<PosixRule> Parse() {
    PosixRule r;
    int32_t off;
    if (!Name(&r.std_abbrev) || !Offset(&off, 24)) return std::nullopt;
    r.std_offset = -off;  // POSIX counts west of UTC
    if (Done()) return r;
    r.has_dst = true;
    if (!Name(&r.dst_abbrev)) return std::nullopt;
    r.dst_offset = r.std_offset + 3600;
    if (!Done() && s_[i_] != ',') {
      if (!Offset(&off, 24)) return std::nullopt;
      r.dst_offset = -off;
    }
    if (Done()) {
      // No rule given: the conventional United States one.
      r.start = {'M', 3, 2, 0, 7200};
      r.end = {'M', 11, 1, 0, 7200};
      return r;
    }
    if (!Eat(',') || !Rule(&r.start) || !Eat(',') || !Rule(&r.end) || !Done()) {
      return std::nullopt;
    }
    return r;
  }

 private:
  bool Done() const { return i_ >= s_.size(); }
  bool Eat(char c) {
    if (Done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Digit() const { return !Done() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool Number(int* out, int max) {
    if (!Digit()) return false;
    int v = 0;
    while (Digit()) {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max) return false;
    }
    *out = v;
    return true;
  }
  bool Name(std::string* out) {
    size_t begin = i_;
    if (Eat('<')) {
      while (!Done() && s_[i_] != '>') ++i_;
      if (Done()) return false;
      *out = std::string(s_.substr(begin + 1, i_ - begin - 1));
      ++i_;
      return !out->empty();
    }
    while (!Done() && ((s_[i_] | 0x20) >= 'a' && (s_[i_] | 0x20) <= 'z')) ++i_;
    *out = std::string(s_.substr(begin, i_ - begin));
    return out->size() >= 3;
  }
  // [+-]h[h][:mm[:ss]] as seconds.
  bool Offset(int32_t* out, int max_hours) {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    int h, m = 0, sec = 0;
    if (!Number(&h, max_hours)) return false;
    if (Eat(':')) {
      if (!Number(&m, 59)) return false;
      if (Eat(':') && !Number(&sec, 59)) return false;
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Rule(PosixRule::When* w) {
    if (Eat('J')) {
      w->kind = 'J';
      if (!Number(&w->a, 365) || w->a < 1) return false;
    } else if (Eat('M')) {
      w->kind = 'M';
      if (!Number(&w->a, 12) || w->a < 1 || !Eat('.') || !Number(&w->b, 5) || w->b < 1 ||
          !Eat('.') || !Number(&w->c, 6)) {
        return false;
      }
    } else {
      w->kind = 'N';
      if (!Number(&w->a, 365)) return false;
    }
    w->time = 7200;
    if (Eat('/')) return Offset(&w->time, 167);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The POSIX rule at the end of the TZif file of a database zone, if any.
std::optional<PosixRule> ReadFooter(const std::string& zone_name) {
  std::ifstream in(kZoneinfoDir + zone_name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Version 2 and later files end with "\n<TZ string>\n".
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') {
    return std::nullopt;
  }
  size_t nl = data.rfind('\n', data.size() - 2);
  if (nl == std::string::npos) return std::nullopt;
  std::string_view footer(data.data() + nl + 1, data.size() - nl - 2);
  if (footer.empty()) return std::nullopt;
  return PosixParser(footer).Parse();
}

}  // namespace

namespace internal {

// The body of a Location other than UTC.
struct Zone {
  enum class Kind { kFixed, kDatabase };
  Kind kind = Kind::kFixed;
  std::string name;                     // the location's name
  std::string abbrev;                   // kFixed: the abbreviation shown
  int32_t offset = 0;                   // kFixed
  const date::time_zone* tz = nullptr;  // kDatabase
  std::optional<PosixRule> rule;        // kDatabase: after the last transition

  ZoneInfo Lookup(int64_t t) const {
    if (kind == Kind::kFixed) return {offset, abbrev};
    try {
      date::sys_info info = Info(t);
      if (rule && info.end.time_since_epoch().count() >= kOpenEnded) return rule->Lookup(t);
      return {static_cast<int32_t>(info.offset.count()), info.abbrev};
    } catch (const std::exception&) {
      // The zone's data was readable when it was loaded; should the file go
      // away later, UTC is the least surprising answer.
      return {0, "UTC"};
    }
  }

  std::optional<int32_t> LookupAbbrev(std::string_view want, int64_t t) const {
    if (kind == Kind::kFixed) {
      if (abbrev == want) return offset;
      return std::nullopt;
    }
    try {
      date::sys_info cur = Info(t);
      auto matches = [&](const date::sys_info& i) -> std::optional<int32_t> {
        if (rule && i.end.time_since_epoch().count() >= kOpenEnded) {
          if (rule->std_abbrev == want) return rule->std_offset;
          if (rule->has_dst && rule->dst_abbrev == want) return rule->dst_offset;
        }
        if (i.abbrev == want) return static_cast<int32_t>(i.offset.count());
        return std::nullopt;
      };
      if (auto off = matches(cur)) return off;
      int64_t begin = cur.begin.time_since_epoch().count();
      int64_t end = cur.end.time_since_epoch().count();
      if (begin > kMinQuery) {
        if (auto off = matches(Info(begin - 1))) return off;
      }
      if (end < kOpenEnded) {
        if (auto off = matches(Info(end))) return off;
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  date::sys_info Info(int64_t t) const {
    t = std::clamp(t, kMinQuery, kMaxQuery);
    return tz->get_info(date::sys_seconds(std::chrono::seconds(t)));
  }
};

}  // namespace internal

namespace {

using internal::Zone;

// A shared_ptr without a control block: copies of it cost no atomic
// operations, for zones that live as long as the process.
std::shared_ptr<const Zone> Immortal(const Zone* z) {
  return std::shared_ptr<const Zone>(std::shared_ptr<const Zone>(), z);
}

// A database zone, made once per zone and kept; the set of zones is fixed by
// the database, so this cannot grow without bound.
const Zone* DatabaseZone(const date::time_zone* tz, std::string_view name) {
  static std::mutex mu;
  static auto* zones = new std::unordered_map<std::string, const Zone*>();
  std::lock_guard<std::mutex> lock(mu);
  std::string key(name);
  auto it = zones->find(key);
  if (it != zones->end()) return it->second;
  auto* z = new Zone;
  z->kind = Zone::Kind::kDatabase;
  z->name = key;
  z->tz = tz;
  z->rule = ReadFooter(tz->name());
  zones->emplace(std::move(key), z);
  return z;
}

// A database zone by name, checking that its data can be read.
const date::time_zone* FindDatabaseZone(const std::string& name) {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    (void)tz->get_info(date::sys_seconds(std::chrono::seconds(0)));
    return tz;
  } catch (const std::exception&) {
    return nullptr;
  }
}

const Zone* MakeLocal() {
  const date::time_zone* tz = nullptr;
  if (const char* env = std::getenv("TZ")) {
    std::string_view name(env);
    if (!name.empty() && name[0] == ':') name.remove_prefix(1);
    if (name.starts_with(kZoneinfoDir)) name.remove_prefix(sizeof(kZoneinfoDir) - 1);
    if (!name.empty() && name != "UTC") tz = FindDatabaseZone(std::string(name));
  } else {
    try {
      tz = date::current_zone();
    } catch (const std::exception&) {
      tz = nullptr;
    }
  }
  if (tz != nullptr) {
    const Zone* db = DatabaseZone(tz, tz->name());
    auto* z = new Zone(*db);
    z->name = "Local";
    return z;
  }
  auto* z = new Zone;
  z->name = "Local";
  z->abbrev = "UTC";
  return z;
}

}  // namespace

Location Location::Local() {
  static const Zone* local = MakeLocal();
  return Location(Immortal(local));
}

Location Location::Fixed(std::string_view name, int32_t offset) {
  auto z = std::make_shared<Zone>();
  z->name = std::string(name);
  z->abbrev = z->name;
  z->offset = offset;
  return Location(std::move(z));
}

std::string_view Location::name() const { return zone_ ? std::string_view(zone_->name) : "UTC"; }

ZoneInfo Location::Lookup(int64_t unix_sec) const {
  if (!zone_) return {0, "UTC"};
  return zone_->Lookup(unix_sec);
}

std::optional<int32_t> Location::LookupAbbrev(std::string_view abbrev, int64_t unix_sec) const {
  if (!zone_) {
    if (abbrev == "UTC") return 0;
    return std::nullopt;
  }
  return zone_->LookupAbbrev(abbrev, unix_sec);
}

bool operator==(const Location& a, const Location& b) {
  const Zone* x = a.zone_.get();
  const Zone* y = b.zone_.get();
  if (x == y) return true;
  if (x == nullptr || y == nullptr || x->kind != y->kind) return false;
  if (x->kind == Zone::Kind::kDatabase) return x->tz == y->tz && x->name == y->name;
  return x->offset == y->offset && x->name == y->name && x->abbrev == y->abbrev;
}

Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Location();
  if (name == "Local") return Location::Local();
  std::string key(name);
  // date/tz looks names up in the list it read from the zoneinfo folder, so a
  // name cannot reach files outside it.
  const date::time_zone* tz = key.find('\0') == std::string::npos ? FindDatabaseZone(key) : nullptr;
  if (tz == nullptr) return Error("unknown time zone " + key);
  return Location(Immortal(DatabaseZone(tz, key)));
}

}  // namespace fenra::base
