// The `time` module: times ("time.time") and durations ("time.duration") over
// the base layer's Go-style time, with parsing, formatting, zones and
// arithmetic.
#include "base/time.h"

#include <limits>
#include <optional>

#include "base/duration.h"
#include "modules/internal/builders.h"
#include "modules/modules.h"

namespace fenra::modules {

namespace sl = fenra::starlark;

namespace internal {

namespace {

// The int64 range is uneven: the minimum has no positive counterpart, so negating it or dividing
// it by -1 overflows. The arithmetic below tests for it by name.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Scrambles a hash by turns of shift-and-XOR and multiplication by an odd constant, modulo 2^64.
// Each step can be undone, so distinct inputs keep distinct outputs; 0 stays 0.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The one error for duration arithmetic whose result does not fit int64; results are never
// wrapped.
sl::Error OutOfRange() { return sl::Error("duration out of range"); }

}  // namespace

// A script time: an instant with its zone. Immutable.
class TimeValue final : public sl::Object {
 public:
  // Born frozen: the only field is const, so there is nothing left to change after construction.
  explicit TimeValue(const base::Time& t) : Object(sl::ObjKind::Other), time(t) { frozen_ = true; }
  // AsTime hands out a pointer to this field, which is good only as long as this object lives.
  const base::Time time;

  std::string_view TypeName() const override { return "time.time"; }
  bool Trace(sl::Tracer&) const override { return true; }
  void Repr(sl::Printer& p) const override { p.out += time.String(); }
  bool Truth() const override { return !time.IsZero(); }
  // Hashes the instant alone, so one instant shown in two zones hashes alike. The casts make the
  // arithmetic unsigned, so times before 1970 wrap in a defined way. For 2 s and 5 ns the mixed
  // number is 2 * 1000000007 + 5 = 2000000019.
  sl::Result<uint64_t> Hash(sl::Thread&) const override {
    return Mix(static_cast<uint64_t>(time.Unix()) * 1000000007ULL +
               static_cast<uint64_t>(time.Nanosecond()));
  }
  // The cast is unchecked here and in Compare: the caller must pass another time, never some other
  // kind of object.
  sl::Result<bool> Equal(sl::Thread&, const Object& other, int) const override {
    return time == static_cast<const TimeValue&>(other).time;
  }
  sl::Result<int> Compare(sl::Thread&, const Object& other, int) const override {
    return time.Compare(static_cast<const TimeValue&>(other).time);
  }
  sl::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override;
  // Keep this list in step with the names Attr answers; the two are written out separately.
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(), {"day", "format", "hour", "in_location", "minute", "month", "nanosecond",
                           "second", "unix", "unix_nano", "year"});
  }
  sl::Result<std::optional<sl::Value>> Binary(sl::Thread& t, sl::BinaryOp op, sl::Value other,
                                              bool right) override;
};

// A script duration: a signed count of nanoseconds. Immutable.
class DurationValue final : public sl::Object {
 public:
  static constexpr bool kFinalize = false;
  explicit DurationValue(int64_t ns) : Object(sl::ObjKind::Other), ns(ns) { frozen_ = true; }
  const int64_t ns;

  std::string_view TypeName() const override { return "time.duration"; }
  bool Trace(sl::Tracer&) const override { return true; }
  void Repr(sl::Printer& p) const override { p.out += base::FormatDuration(ns); }
  bool Truth() const override { return ns != 0; }
  // The constant sets a duration of n nanoseconds apart from a plain Mix(n). XOR and Mix are both
  // one-to-one, so two different durations never share a hash.
  sl::Result<uint64_t> Hash(sl::Thread&) const override {
    return Mix(static_cast<uint64_t>(ns) ^ 0x6475726174696f6eULL);
  }
  sl::Result<bool> Equal(sl::Thread&, const Object& other, int) const override {
    return ns == static_cast<const DurationValue&>(other).ns;
  }
  // Compares instead of subtracting, since the difference of two int64 values can overflow. As in
  // Equal, the other object must be a duration.
  sl::Result<int> Compare(sl::Thread&, const Object& other, int) const override {
    int64_t o = static_cast<const DurationValue&>(other).ns;
    return ns < o ? -1 : ns > o ? 1 : 0;
  }
  sl::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(),
               {"hours", "microseconds", "milliseconds", "minutes", "nanoseconds", "seconds"});
  }
  sl::Result<std::optional<sl::Value>> Binary(sl::Thread& t, sl::BinaryOp op, sl::Value other,
                                              bool right) override;
  sl::Result<std::optional<sl::Value>> Unary(sl::Thread& t, char op) override;
};

namespace {

// Times and durations share ObjKind::Other, so the kind only rules out the rest and the dynamic
// cast decides. Gives null for anything but a time, which callers use as the type test.
const TimeValue* TimeOf(sl::Value v) {
  return v.is(sl::ObjKind::Other) ? dynamic_cast<const TimeValue*>(v.object()) : nullptr;
}

const DurationValue* DurationOf(sl::Value v) {
  return v.is(sl::ObjKind::Other) ? dynamic_cast<const DurationValue*>(v.object()) : nullptr;
}

sl::Value MakeTime(sl::Thread& t, const base::Time& time) { return t.heap().New<TimeValue>(time); }

sl::Value MakeDuration(sl::Thread& t, int64_t ns) { return t.heap().New<DurationValue>(ns); }

// A location by name, with errors that name the builtin.
sl::Result<base::Location> Location(std::string_view fn, std::string_view name) {
  base::Result<base::Location> loc = base::LoadLocation(name);
  if (!loc.ok()) return sl::Error(std::string(fn) + ": " + loc.error().message());
  return loc.value();
}

// t + ns, exactly, for every int64 ns (negating the minimum would overflow).
base::Time AddNanos(const base::Time& time, int64_t ns, bool subtract) {
  if (!subtract) return time.Add(ns);
  // Negating -2^63 would need 2^63, one more than int64 holds, so that amount is added in two
  // parts: 2^63 - 1, then 1.
  if (ns == kInt64Min) return time.Add(kInt64Max).Add(1);
  return time.Add(-ns);
}

// Methods of time values --------------------------------------------------------

const base::Time& Receiver(const sl::Builtin& self) {
  // The cast is unchecked: it relies on these builtins being made by TimeValue::Attr, which binds
  // the time itself as receiver. The reference lasts as long as that receiver.
  return static_cast<const TimeValue*>(self.receiver().object())->time;
}

sl::Result<sl::Value> TimeFormat(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string_view layout;
  if (auto s = sl::UnpackArgs("format", args, {{"layout", &layout}}); !s.ok()) return s.error();
  return sl::MakeString(t, Receiver(self).Format(layout));
}

// Makes a new time from the receiver and leaves the receiver as it was. An unknown location fails
// before any value is made.
sl::Result<sl::Value> TimeInLocation(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string_view name;
  if (auto s = sl::UnpackArgs("in_location", args, {{"location", &name}}); !s.ok()) {
    return s.error();
  }
  sl::Result<base::Location> loc = Location("in_location", name);
  if (!loc.ok()) return loc.error();
  return MakeTime(t, Receiver(self).In(loc.value()));
}

}  // namespace

// An empty optional means the name is not an attribute; it is not an error. Methods are bound anew
// on each access, with this time as their receiver.
sl::Result<std::optional<sl::Value>> TimeValue::Attr(sl::Thread& t, std::string_view name) const {
  auto method = [&](std::string_view n, sl::BuiltinFn fn) -> std::optional<sl::Value> {
    // The receiver slot takes a non-const object. Nothing is written through it, as the time field
    // is const.
    return sl::Value(
        t.heap().New<sl::Builtin>(n, fn, nullptr, sl::Value(const_cast<TimeValue*>(this))));
  };
  if (name == "format") return method("format", TimeFormat);
  if (name == "in_location") return method("in_location", TimeInLocation);
  if (name == "unix") return std::optional(sl::Value::Int(time.Unix()));
  if (name == "unix_nano") return std::optional(sl::Value::Int(time.UnixNano()));
  if (name == "nanosecond") return std::optional(sl::Value::Int(time.Nanosecond()));
  // Other names get a default Civil, which no return below reads. A new civil field must be added
  // both to this condition and to the returns, or it would read as the default.
  const base::Civil c = [&] {
    // Only the civil fields below need the zone lookup.
    if (name == "year" || name == "month" || name == "day" || name == "hour" || name == "minute" ||
        name == "second") {
      return time.civil();
    }
    return base::Civil();
  }();
  if (name == "year") return std::optional(sl::Value::Int(c.year));
  if (name == "month") return std::optional(sl::Value::Int(c.month));
  if (name == "day") return std::optional(sl::Value::Int(c.day));
  if (name == "hour") return std::optional(sl::Value::Int(c.hour));
  if (name == "minute") return std::optional(sl::Value::Int(c.minute));
  if (name == "second") return std::optional(sl::Value::Int(c.second));
  return std::optional<sl::Value>();
}

// Called with the time on either side of the operator; `right` says it is the right operand.
// Addition works both ways round, but subtraction only with the time on the left, so duration -
// time yields the empty optional, as do all unsupported pairs.
sl::Result<std::optional<sl::Value>> TimeValue::Binary(sl::Thread& t, sl::BinaryOp op,
                                                       sl::Value other, bool right) {
  if (op == sl::BinaryOp::Plus) {
    if (const DurationValue* d = DurationOf(other)) {
      return std::optional(MakeTime(t, AddNanos(time, d->ns, false)));
    }
  } else if (op == sl::BinaryOp::Minus && !right) {
    if (const DurationValue* d = DurationOf(other)) {
      return std::optional(MakeTime(t, AddNanos(time, d->ns, true)));
    }
    if (const TimeValue* u = TimeOf(other)) {
      return std::optional(MakeDuration(t, time.Sub(u->time)));
    }
  }
  return std::optional<sl::Value>();
}

sl::Result<std::optional<sl::Value>> DurationValue::Attr(sl::Thread&, std::string_view name) const {
  // Whole units and the remainder apart, so large durations keep their precision.
  auto in = [&](int64_t unit) {
    // For 90 minutes in hours this is 1 + 1800 s / 3600 s = 1.5. C++ division truncates and the
    // remainder takes the sign of ns, so -90 minutes gives -1 - 0.5 = -1.5.
    return sl::Value::Float(static_cast<double>(ns / unit) +
                            static_cast<double>(ns % unit) / static_cast<double>(unit));
  };
  if (name == "hours") return std::optional(in(base::kHour));
  if (name == "minutes") return std::optional(in(base::kMinute));
  if (name == "seconds") return std::optional(in(base::kSecond));
  // From here down the units are ints, cut toward zero: 1999999 ns is 1 millisecond and -1999999
  // ns is -1.
  if (name == "milliseconds") return std::optional(sl::Value::Int(ns / base::kMillisecond));
  if (name == "microseconds") return std::optional(sl::Value::Int(ns / base::kMicrosecond));
  if (name == "nanoseconds") return std::optional(sl::Value::Int(ns));
  return std::optional<sl::Value>();
}

// As for times, `right` marks this duration as the right operand. A case that does not support the
// other operand breaks out to the empty optional at the end, while overflow and division by zero
// are errors.
sl::Result<std::optional<sl::Value>> DurationValue::Binary(sl::Thread& t, sl::BinaryOp op,
                                                           sl::Value other, bool right) {
  const DurationValue* d = DurationOf(other);
  // An int operand, when it fits int64.
  int64_t n = 0;
  // Tells an int too large for int64 from a real 0, since n is 0 in both cases.
  bool has_n = false;
  if (other.is_int()) {
    std::optional<int64_t> i = sl::Int64(other);
    has_n = i.has_value();
    n = i.value_or(0);
  }
  int64_t r;
  switch (op) {
    case sl::BinaryOp::Plus:
      if (d) {
        // The builtin reports whether the exact sum fits int64 and stores it in r, so no undefined
        // signed overflow takes place.
        if (__builtin_add_overflow(ns, d->ns, &r)) return OutOfRange();
        return std::optional(MakeDuration(t, r));
      }
      // A time plus a duration gives the same result whichever operand is asked, since both go
      // through AddNanos.
      if (const TimeValue* time = TimeOf(other)) {
        return std::optional(MakeTime(t, AddNanos(time->time, ns, false)));
      }
      break;
    case sl::BinaryOp::Minus:
      if (d) {
        // With `right` set the other duration is the minuend, so the operands swap: ns = 2 and
        // d->ns = 5 give 5 - 2 = 3.
        bool overflow =
            right ? __builtin_sub_overflow(d->ns, ns, &r) : __builtin_sub_overflow(ns, d->ns, &r);
        if (overflow) return OutOfRange();
        return std::optional(MakeDuration(t, r));
      }
      break;
    case sl::BinaryOp::Star:
      if (other.is_int()) {
        // An int outside int64 is refused before multiplying, whatever the duration. The order of
        // operands does not matter, so `right` is not looked at.
        if (!has_n || __builtin_mul_overflow(ns, n, &r)) return OutOfRange();
        return std::optional(MakeDuration(t, r));
      }
      break;
    case sl::BinaryOp::Slash:
      // Division is answered only for a duration on the left; an int divided by a duration is
      // unsupported.
      if (right) break;
      if (d) {
        if (d->ns == 0) return sl::Error("division by zero");
        // The ratio of two durations is a plain float: 90 s / 60 s is 1.5.
        return std::optional(
            sl::Value::Float(static_cast<double>(ns) / static_cast<double>(d->ns)));
      }
      if (other.is_int()) {
        if (!has_n) return std::optional(MakeDuration(t, 0));  // |divisor| beyond int64
        if (n == 0) return sl::Error("division by zero");
        // The quotient would be 2^63, which does not fit, and the division itself would be
        // undefined behaviour, so the test must come first.
        if (ns == kInt64Min && n == -1) return OutOfRange();
        // Cuts toward zero: -7 ns / 2 is -3 ns, unlike the flooring of // below.
        return std::optional(MakeDuration(t, ns / n));
      }
      break;
    case sl::BinaryOp::SlashSlash:
      // Floor division takes two durations and counts whole divisors as an int; an int divisor is
      // not supported here.
      if (d && !right) {
        if (d->ns == 0) return sl::Error("division by zero");
        if (ns == kInt64Min && d->ns == -1) return OutOfRange();
        int64_t q = ns / d->ns;
        // C++ truncates, so an inexact quotient of operands with unlike signs is one too high. For
        // -7 ns // 2 ns, q is -3 with remainder -1, and becomes -4; 7 ns // 2 ns stays 3.
        if ((ns % d->ns != 0) && ((ns < 0) != (d->ns < 0))) --q;
        return std::optional(sl::Value::Int(q));
      }
      break;
    default:
      break;
  }
  return std::optional<sl::Value>();
}

sl::Result<std::optional<sl::Value>> DurationValue::Unary(sl::Thread& t, char op) {
  // Durations are immutable, so the same object can serve as the result.
  if (op == '+') return std::optional(sl::Value(this));
  if (op == '-') {
    // The minimum has no int64 negation.
    if (ns == kInt64Min) return OutOfRange();
    return std::optional(MakeDuration(t, -ns));
  }
  return std::optional<sl::Value>();
}

namespace {

// Module members ------------------------------------------------------------------

sl::Result<sl::Value> FromTimestamp(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  int64_t sec = 0, nsec = 0;
  // A trailing ? marks an argument that may be left out; its variable then keeps the value it was
  // given above, here 0.
  if (auto s = sl::UnpackArgs("from_timestamp", args, {{"sec", &sec}, {"nsec?", &nsec}}); !s.ok()) {
    return s.error();
  }
  return MakeTime(t, base::Time::FromUnix(sec, nsec));
}

// A location that fails to load is the answer False, not an error; only bad arguments fail the
// call.
sl::Result<sl::Value> IsValidTimezone(sl::Thread&, const sl::Builtin&, sl::Args args) {
  std::string_view name;
  if (auto s = sl::UnpackArgs("is_valid_timezone", args, {{"loc", &name}}); !s.ok()) {
    return s.error();
  }
  return sl::Value::Bool(base::LoadLocation(name).ok());
}

// The default `now`; TimeModule can put a caller's value in its place.
sl::Result<sl::Value> Now(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  if (auto s = sl::UnpackArgs("now", args, {}); !s.ok()) return s.error();
  return MakeTime(t, base::Time::Now());
}

sl::Result<sl::Value> ParseDuration(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  std::string_view text;
  if (auto s = sl::UnpackArgs("parse_duration", args, {{"d", &text}}); !s.ok()) return s.error();
  base::Result<int64_t> d = base::ParseDuration(text);
  if (!d.ok()) return sl::Error("parse_duration: " + d.error().message());
  return MakeDuration(t, d.value());
}

sl::Result<sl::Value> ParseTime(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  // The values that stand when the format or location is left out.
  std::string_view text, layout = base::kRFC3339, name = "UTC";
  if (auto s = sl::UnpackArgs("parse_time", args,
                              {{"x", &text}, {"format?", &layout}, {"location?", &name}});
      !s.ok()) {
    return s.error();
  }
  // The location loads before the text is parsed, so when both are bad the error is about the
  // location.
  sl::Result<base::Location> loc = Location("parse_time", name);
  if (!loc.ok()) return loc.error();
  base::Result<base::Time> time = base::ParseTimeInLocation(layout, text, loc.value());
  if (!time.ok()) return sl::Error("parse_time: " + time.error().message());
  return MakeTime(t, time.value());
}

sl::Result<sl::Value> NewTimeFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  // Every argument is optional: time() with none is midnight on January 1 of year 1, UTC.
  int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanosecond = 0;
  std::string_view name = "UTC";
  if (auto s = sl::UnpackArgs("time", args,
                              {{"year?", &year},
                               {"month?", &month},
                               {"day?", &day},
                               {"hour?", &hour},
                               {"minute?", &minute},
                               {"second?", &second},
                               {"nanosecond?", &nanosecond},
                               {"location?", &name}});
      !s.ok()) {
    return s.error();
  }
  sl::Result<base::Location> loc = Location("time", name);
  if (!loc.ok()) return loc.error();
  base::Result<base::Time> time =
      base::Time::Date(year, month, day, hour, minute, second, nanosecond, loc.value());
  if (!time.ok()) return sl::Error("time: " + time.error().message());
  return MakeTime(t, time.value());
}

}  // namespace

// Builds the module and freezes it before returning. `now`, when given, becomes the member of that
// name.
sl::Value TimeModule(std::optional<sl::Value> now) {
  // The module, its builtins and its units are all made on this heap, as no script thread is at
  // hand here.
  sl::Heap& heap = sl::ImmortalHeap();
  auto* m = heap.New<sl::Module>("time");
  struct {
    const char* name;
    sl::BuiltinFn fn;
  } fns[] = {{"from_timestamp", FromTimestamp},
             {"is_valid_timezone", IsValidTimezone},
             {"now", Now},
             {"parse_duration", ParseDuration},
             {"parse_time", ParseTime},
             {"time", NewTimeFn}};
  for (const auto& f : fns) m->SetMember(f.name, sl::NewBuiltin(heap, f.name, f.fn));
  // Must follow the loop, which sets the builtin `now` that this replaces.
  if (now) m->SetMember("now", *now);
  // The units are durations, so scripts can scale them: 5 * time.second goes through
  // DurationValue::Binary and multiplies the nanoseconds by 5.
  struct {
    const char* name;
    int64_t ns;
  } units[] = {{"nanosecond", base::kNanosecond},   {"microsecond", base::kMicrosecond},
               {"millisecond", base::kMillisecond}, {"second", base::kSecond},
               {"minute", base::kMinute},           {"hour", base::kHour}};
  for (const auto& u : units) m->SetMember(u.name, NewDuration(heap, u.ns));
  // Comes last, once every member has been set.
  m->Freeze();
  return m;
}

}  // namespace internal

sl::Value NewTime(sl::Heap& heap, const base::Time& t) { return heap.New<internal::TimeValue>(t); }

// Null when v is not a time. Otherwise the pointer leads into the script object and must not
// outlive it.
const base::Time* AsTime(sl::Value v) {
  const internal::TimeValue* t = internal::TimeOf(v);
  return t ? &t->time : nullptr;
}

sl::Value NewDuration(sl::Heap& heap, int64_t ns) { return heap.New<internal::DurationValue>(ns); }

// An optional, because 0 is a valid duration and could not also mean "not a duration". The count
// is copied out, so it does not depend on the object's life.
std::optional<int64_t> AsDuration(sl::Value v) {
  const internal::DurationValue* d = internal::DurationOf(v);
  if (d == nullptr) return std::nullopt;
  return d->ns;
}

}  // namespace fenra::modules
