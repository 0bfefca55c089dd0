// range values: arithmetic sequences that are never materialised.
#include <charconv>
#include <cmath>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

namespace {

// Computes each element from its position when asked, so iterating needs no storage for the
// elements. Trace reports the range because the iterator reads start, step and len through range_
// for as long as it runs.
class RangeIterator final : public Iterator {
 public:
  explicit RangeIterator(const Range* r) : range_(r) {}
  bool Next(Value* out) override {
    if (i_ >= range_->len) return false;
    *out = Value::Int(range_->start + i_++ * range_->step);
    return true;
  }
  bool Trace(Tracer& tracer) const override {
    tracer.VisitObject(range_);
    return true;
  }

 private:
  const Range* range_;
  int64_t i_ = 0;
};

void AppendInt64(std::string& out, int64_t v) {
  // The longest int64 text, -9223372036854775808, takes 20 characters, so to_chars has room for
  // every value. It writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

void Range::Repr(Printer& p) const {
  p.out += "range(";
  // The arguments are positional, so a step other than 1 forces start to be printed even when it
  // is 0: range(0, 5, 1) prints as range(5), but range(0, 10, 2) prints in full.
  if (start != 0 || step != 1) {
    AppendInt64(p.out, start);
    p.out += ", ";
  }
  AppendInt64(p.out, stop);
  if (step != 1) {
    p.out += ", ";
    AppendInt64(p.out, step);
  }
  p.out += ')';
}

// Ranges are equal when they denote the same sequence.
Result<bool> Range::Equal(Thread&, const Object& other, int) const {
  // stop is left out of the comparison: range(0, 3, 2) and range(0, 4, 2) both hold 0 and 2. Empty
  // ranges are all equal, and with a single element the step has no effect.
  const auto& o = static_cast<const Range&>(other);
  if (len != o.len) return false;
  if (len == 0) return true;
  return start == o.start && (len == 1 || step == o.step);
}

// Elements lie within int64, so start + i*step cannot overflow for i < len.
Result<Value> Range::Index(Thread&, int64_t i) const { return Value::Int(start + i * step); }

// Composes the two progressions without visiting elements. For range(0, 10, 2) with lo=1, hi=4,
// s=2: n is 2, the new step 4, first 2 and last 8, giving range(2, 8, 4), that is 2 and 6.
Result<Value> Range::Slice(Thread& t, int64_t lo, int64_t hi, int64_t s) const {
  int64_t n = internal::SliceLen(lo, hi, s);
  __int128 new_step = static_cast<__int128>(step) * s;
  // The product is formed in 128 bits so that overflow can be seen. It is an error only when a
  // second element exists, since a shorter slice never applies its step.
  if (n > 1 && (new_step > INT64_MAX || new_step < INT64_MIN)) {
    return Errorf("range slice step too large");
  }
  int64_t first = n > 0 ? start + lo * step : start;
  // The substitute of 1 or -1 is reached only with at most one element, where the step does not
  // affect the contents.
  int64_t st = new_step > INT64_MAX || new_step < INT64_MIN ? (s > 0 ? 1 : -1)
                                                            : static_cast<int64_t>(new_step);
  // hi is exclusive, so the stop it maps to may lie outside int64 even though the elements do not;
  // it is clamped instead of wrapping.
  int64_t last = Saturate(static_cast<__int128>(start) + static_cast<__int128>(hi) * step);
  // An empty slice gets stop equal to start, so it also prints as an empty range.
  if (n == 0) last = first;
  return Value(t.heap().New<Range>(first, last, st, n));
}

std::unique_ptr<Iterator> Range::Iterate(Thread&) { return std::make_unique<RangeIterator>(this); }

Result<std::optional<bool>> Range::Contains(Thread&, Value x) const {
  int64_t v;
  if (x.is_small_int()) {
    v = x.int_value();
  } else if (x.is_int()) {
    return std::optional<bool>(false);  // beyond int64, so beyond every range
  } else if (x.is_float()) {
    double d = x.float_value();
    // NaN fails the trunc comparison and infinities fail the bounds. The upper bound is exclusive
    // because 2^63 is a valid double but not an int64, and converting it would be undefined.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::optional<bool>(false);
    }
    v = static_cast<int64_t>(d);
  } else {
    return Errorf("'in <range>' requires a number as left operand, not %s",
                  std::string(x.TypeName()).c_str());
  }
  // Tested after the operand's type, so a non-number is an error even for an empty range.
  if (len == 0) return std::optional<bool>(false);
  // The difference of two int64 values can need 65 bits. For range(10, 0, -3), v=4 gives off=-6
  // and i=2, which is inside; v=13 gives off=3 and i=-1, which is not.
  __int128 off = static_cast<__int128>(v) - start;
  if (off % step != 0) return std::optional<bool>(false);
  __int128 i = off / step;
  return std::optional<bool>(i >= 0 && i < len);
}

}  // namespace fenra::starlark
