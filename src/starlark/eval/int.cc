// Integers: int64 values inline, larger ones as BigInt (GMP), always
// normalised; their arithmetic, conversions, text forms and hashes; and the
// text form of floats.
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

static_assert(GMP_LIMB_BITS == 64, "limbs are assumed to be 64 bits");

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// An mpz that clears itself.
struct Mpz {
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_t z;
};

// A read-only mpz of an int value without allocating: a BigInt's own mpz,
// or a small int's magnitude in a limb on the stack.
class MpzView {
 public:
  explicit MpzView(Value v) {
    if (v.is_small_int()) {
      int64_t i = v.int_value();
      limb_ = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      p_ = mpz_roinit_n(tmp_, &limb_, i < 0 ? -1 : i > 0 ? 1 : 0);
    } else {
      p_ = v.cast<internal::BigInt>()->get(tmp_);
    }
  }
  MpzView(const MpzView&) = delete;
  MpzView& operator=(const MpzView&) = delete;
  mpz_srcptr get() const { return p_; }

 private:
  mp_limb_t limb_;
  mpz_t tmp_;
  mpz_srcptr p_;
};

// Largest result in limbs (the bit limit, rounded up to whole limbs).
constexpr size_t kMaxIntLimbs = (internal::kMaxIntBits + 63) / 64;

// Where results are computed: one mpz per OS thread whose limbs are reused
// from operation to operation, so arithmetic does not call malloc; FromMpz
// then copies the result into the arena.
mpz_ptr Scratch() {
  thread_local Mpz scratch;
  return scratch.z;
}

// Digit value of c in bases up to 36, or 99.
inline int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

inline uint64_t Mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The magnitude of a BigInt as a correctly rounded double (inf beyond range).
double BigToDouble(mpz_srcptr z) {
  size_t bits = mpz_sizeinbase(z, 2);
  double d;
  if (bits > 1100) {
    d = HUGE_VAL;
  } else if (bits <= 64) {
    d = static_cast<double>(static_cast<uint64_t>(mpz_getlimbn(z, 0)));
  } else {
    // Keep the top 64 bits and fold every lower bit into the lowest one, so
    // the hardware conversion rounds to nearest-even exactly as the full
    // value would.
    size_t shift = bits - 64;
    size_t k = shift / 64;
    unsigned r = shift % 64;
    uint64_t lo = mpz_getlimbn(z, k);
    uint64_t hi = k + 1 < mpz_size(z) ? mpz_getlimbn(z, k + 1) : 0;
    uint64_t m = r == 0 ? lo : (lo >> r) | (hi << (64 - r));
    // The lowest set bit is the same in the two's complement GMP scans.
    if (mpz_scan1(z, 0) < shift) m |= 1;
    d = std::ldexp(static_cast<double>(m), static_cast<int>(shift));
  }
  return d;
}

}  // namespace

// BigInt ------------------------------------------------------------------------

namespace internal {

void BigInt::Repr(Printer& p) const { AppendInt(p.out, Value(const_cast<BigInt*>(this))); }

Result<uint64_t> BigInt::Hash(Thread&) const {
  mpz_t tmp;
  mpz_srcptr v = get(tmp);
  // A BigInt that equals some float must hash like that float.
  if (mpz_size(v) <= 16) {
    size_t bits = mpz_sizeinbase(v, 2);
    if (bits <= 1024 && bits - mpz_scan1(v, 0) <= 53) return HashDouble(mpz_get_d(v));
  }
  uint64_t h = mpz_sgn(v) < 0 ? 0x5bd1e995ull : 0x1b873593ull;
  size_t n = mpz_size(v);
  for (size_t i = 0; i < n; ++i) h = Mix64(h ^ mpz_getlimbn(v, i)) + i;
  return h;
}

BigInt* BigInt::New(Heap& h, mpz_srcptr z) {
  size_t n = mpz_size(z);
  const size_t bytes = sizeof(BigInt) + n * sizeof(mp_limb_t);
  void* p = h.AllocateObject(bytes);
  auto size = static_cast<int32_t>(n);
  auto* b = new (p) BigInt(mpz_sgn(z) < 0 ? -size : size);
  std::memcpy(b->limbs_, mpz_limbs_read(z), n * sizeof(mp_limb_t));
  h.Register(b, bytes, false);
  return b;
}

Result<Value> FromMpz(Thread& t, const mpz_t z) {
  if (mpz_fits_slong_p(z)) return Value::Int(mpz_get_si(z));
  size_t n = mpz_size(z);
  if (n > kMaxIntLimbs) {
    return Errorf("int too large: result exceeds %lld bits", static_cast<long long>(kMaxIntBits));
  }
  if (Status s = CheckBudget(t.heap(), n * sizeof(mp_limb_t)); !s.ok()) return s.error();
  return Value(BigInt::New(t.heap(), z));
}

void ToMpz(Value v, mpz_t out) {
  if (v.is_small_int()) {
    mpz_set_si(out, v.int_value());
  } else {
    mpz_set(out, MpzView(v).get());
  }
}

void AppendInt(std::string& out, Value v) {
  if (v.is_small_int()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
    out.append(buf, r.ptr);
    return;
  }
  MpzView view(v);
  mpz_srcptr z = view.get();
  size_t at = out.size();
  out.resize(at + mpz_sizeinbase(z, 10) + 2);
  mpz_get_str(out.data() + at, 10, z);
  out.resize(at + std::strlen(out.data() + at));
}

uint64_t HashInt64(int64_t i) { return Mix64(static_cast<uint64_t>(i) ^ 0x2545f4914f6cdd1dull); }

uint64_t HashDouble(double d) {
  // All NaNs are equal, whatever their sign and payload bits.
  if (std::isnan(d)) return 0x7ff8000000000000ull;
  // Integral floats hash like the int they equal; -0.0 lands here as 0.
  if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
    return HashInt64(static_cast<int64_t>(d));
  }
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Mix64(bits ^ 0x94d049bb133111ebull);
}

int IntCompare(Value x, Value y) {
  if (x.is_small_int() && y.is_small_int()) {
    return x.int_value() < y.int_value() ? -1 : x.int_value() > y.int_value() ? 1 : 0;
  }
  // A BigInt lies outside the int64 range, so its sign decides against a small int.
  if (x.is_small_int()) return -mpz_sgn(MpzView(y).get());
  if (y.is_small_int()) return mpz_sgn(MpzView(x).get());
  int c = mpz_cmp(MpzView(x).get(), MpzView(y).get());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int IntFloatCompare(Value x, double d) {
  if (std::isnan(d)) return -1;  // NaN lies above every number
  if (x.is_small_int()) {
    if (d >= kTwo63) return -1;
    if (d < -kTwo63) return 1;
    int64_t i = x.int_value();
    double td = std::trunc(d);
    auto ti = static_cast<int64_t>(td);
    if (i != ti) return i < ti ? -1 : 1;
    return d > td ? -1 : d < td ? 1 : 0;
  }
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  int c = mpz_cmp_d(MpzView(x).get(), d);  // exact
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<Value> IntNegate(Thread& t, Value x) {
  if (x.is_small_int() && x.int_value() != INT64_MIN) return Value::Int(-x.int_value());
  mpz_ptr r = Scratch();
  mpz_neg(r, MpzView(x).get());
  return FromMpz(t, r);
}

Result<Value> IntInvert(Thread& t, Value x) {
  if (x.is_small_int()) return Value::Int(~x.int_value());
  mpz_ptr r = Scratch();
  mpz_com(r, MpzView(x).get());
  return FromMpz(t, r);
}

namespace {

bool ToInt128(Value v, __int128* out) {
  if (v.is_small_int()) {
    *out = v.int_value();
    return true;
  }
  return v.cast<BigInt>()->ToInt128(out);
}

// op on 128-bit operands with Starlark's results (floored division and
// remainder, two's complement bitwise operators), or nothing when the result
// would not fit or the operation is not one of these (then GMP decides, and
// words any error).
std::optional<__int128> Binary128(BinaryOp op, __int128 a, __int128 b) {
  constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 r;
  switch (op) {
    case BinaryOp::Plus:
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      return r;
    case BinaryOp::Minus:
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      return r;
    case BinaryOp::Star:
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      return r;
    case BinaryOp::SlashSlash:
      if (b == 0 || (a == kMin && b == -1)) return std::nullopt;
      r = a / b;
      if (a % b != 0 && ((a < 0) != (b < 0))) --r;
      return r;
    case BinaryOp::Percent:
      if (b == 0) return std::nullopt;
      if (b == -1) return 0;
      r = a % b;
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return r;
    case BinaryOp::Amp:
      return a & b;
    case BinaryOp::Pipe:
      return a | b;
    case BinaryOp::Caret:
      return a ^ b;
    default:
      return std::nullopt;
  }
}

Result<Value> FromInt128(Thread& t, __int128 r) {
  if (r >= INT64_MIN && r <= INT64_MAX) return Value::Int(static_cast<int64_t>(r));
  unsigned __int128 mag = r < 0 ? -static_cast<unsigned __int128>(r) : static_cast<unsigned __int128>(r);
  mp_limb_t limbs[2] = {static_cast<mp_limb_t>(mag), static_cast<mp_limb_t>(mag >> 64)};
  const int n = limbs[1] != 0 ? 2 : 1;
  mpz_t z;
  return FromMpz(t, mpz_roinit_n(z, limbs, r < 0 ? -n : n));
}

}  // namespace

Result<Value> IntBinary(Thread& t, BinaryOp op, Value x, Value y) {
  if (x.is_small_int() && y.is_small_int()) {
    int64_t a = x.int_value(), b = y.int_value(), r;
    switch (op) {
      case BinaryOp::Plus:
        if (!__builtin_add_overflow(a, b, &r)) return Value::Int(r);
        break;
      case BinaryOp::Minus:
        if (!__builtin_sub_overflow(a, b, &r)) return Value::Int(r);
        break;
      case BinaryOp::Star:
        if (!__builtin_mul_overflow(a, b, &r)) return Value::Int(r);
        break;
      case BinaryOp::SlashSlash:
        if (b == 0) return Errorf("integer division by zero");
        if (a == INT64_MIN && b == -1) break;
        r = a / b;
        if (a % b != 0 && ((a < 0) != (b < 0))) --r;
        return Value::Int(r);
      case BinaryOp::Percent:
        if (b == 0) return Errorf("integer modulo by zero");
        if (b == -1) return Value::Int(0);
        r = a % b;
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return Value::Int(r);
      case BinaryOp::Amp:
        return Value::Int(a & b);
      case BinaryOp::Pipe:
        return Value::Int(a | b);
      case BinaryOp::Caret:
        return Value::Int(a ^ b);
      case BinaryOp::LtLt:
        if (b < 0) return Errorf("negative shift count: %lld", static_cast<long long>(b));
        if (b >= kMaxShift) {
          return Errorf("shift count too large: %lld (limit %lld)", static_cast<long long>(b),
                        static_cast<long long>(kMaxShift - 1));
        }
        if (a == 0) return Value::Int(0);
        if (b < 63) {
          __int128 wide = static_cast<__int128>(a) * (static_cast<__int128>(1) << b);
          if (wide >= INT64_MIN && wide <= INT64_MAX) return Value::Int(static_cast<int64_t>(wide));
        }
        break;
      case BinaryOp::GtGt:
        if (b < 0) return Errorf("negative shift count: %lld", static_cast<long long>(b));
        return Value::Int(b >= 64 ? (a < 0 ? -1 : 0) : a >> b);
      default:
        return Errorf("unknown int operator");
    }
  }

  // Common mixed cases that need no GMP result: a remainder by a positive
  // small divisor, and masking with a non-negative small int.
  if (y.is_small_int() && y.int_value() > 0) {
    if (op == BinaryOp::Percent) {
      return Value::Int(static_cast<int64_t>(mpz_fdiv_ui(MpzView(x).get(), y.int_value())));
    }
    if (op == BinaryOp::Amp) {
      // The low limb of x in two's complement, masked.
      uint64_t low = mpz_getlimbn(MpzView(x).get(), 0);
      if (mpz_sgn(MpzView(x).get()) < 0) low = 0 - low;
      return Value::Int(static_cast<int64_t>(low & static_cast<uint64_t>(y.int_value())));
    }
  }

  // Operands below 2^127 in magnitude (hashes, products just past 64 bits):
  // 128-bit arithmetic when the result fits too, without GMP.
  __int128 a128, b128;
  if (ToInt128(x, &a128) && ToInt128(y, &b128)) {
    if (std::optional<__int128> r = Binary128(op, a128, b128)) return FromInt128(t, *r);
  }

  // The general case, in GMP.
  MpzView va(x), vb(y);
  mpz_srcptr a = va.get();
  mpz_srcptr b = vb.get();
  mpz_ptr r = Scratch();
  switch (op) {
    case BinaryOp::Plus:
      mpz_add(r, a, b);
      break;
    case BinaryOp::Minus:
      mpz_sub(r, a, b);
      break;
    case BinaryOp::Star:
      // Refuse before multiplying: the product has about as many bits as both.
      if (mpz_sgn(a) != 0 && mpz_sgn(b) != 0 && mpz_size(a) + mpz_size(b) > kMaxIntLimbs + 1) {
        return Errorf("int too large: product exceeds %lld bits",
                      static_cast<long long>(kMaxIntBits));
      }
      mpz_mul(r, a, b);
      break;
    case BinaryOp::SlashSlash:
      if (mpz_sgn(b) == 0) return Errorf("integer division by zero");
      mpz_fdiv_q(r, a, b);
      break;
    case BinaryOp::Percent:
      if (mpz_sgn(b) == 0) return Errorf("integer modulo by zero");
      mpz_fdiv_r(r, a, b);
      break;
    case BinaryOp::Amp:
      mpz_and(r, a, b);
      break;
    case BinaryOp::Pipe:
      mpz_ior(r, a, b);
      break;
    case BinaryOp::Caret:
      mpz_xor(r, a, b);
      break;
    case BinaryOp::LtLt:
    case BinaryOp::GtGt: {
      if (mpz_sgn(b) < 0) {
        return Errorf("negative shift count: %s", IntToString(y).c_str());
      }
      if (op == BinaryOp::LtLt) {
        if (!y.is_small_int() || y.int_value() >= kMaxShift) {
          return Errorf("shift count too large: %s (limit %lld)", IntToString(y).c_str(),
                        static_cast<long long>(kMaxShift - 1));
        }
        mpz_mul_2exp(r, a, y.int_value());
      } else if (!y.is_small_int() ||
                 static_cast<uint64_t>(y.int_value()) >= mpz_sizeinbase(a, 2) + 1) {
        // Shifting out every bit leaves the sign.
        return Value::Int(mpz_sgn(a) < 0 ? -1 : 0);
      } else {
        mpz_fdiv_q_2exp(r, a, y.int_value());
      }
      break;
    }
    default:
      return Errorf("unknown int operator");
  }
  return FromMpz(t, r);
}

// Floats ----------------------------------------------------------------------------

namespace {

// The fixed layout of str(d) for most floats a program prints: d in
// [1e-4, 1e6) whose shortest digits number at most 15. It takes the least k
// for which m, the integer nearest |d| * 10^k, reads back as |d|
// (m / 10^k == |d|: both exact, and the division rounds as parsing does);
// the least k gives the fewest digits. With at most 15 digits, decimals k
// places apart lie more than four ulps of d apart, so the m that reads back
// is within 0.12 of the true product, which the computed one misses by at
// most 1/16: rounding it finds m. False, appending nothing, for other
// values, which take the general search.
bool AppendShortFixed(std::string& out, double d) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double a = std::fabs(d);
  if (!(a >= 1e-4 && a < 1e6)) return false;
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {  // k: the fraction's digits
    const double s = a * kPow10[k];
    if (s >= 1e15) return false;
    const auto m = static_cast<int64_t>(s + 0.5);  // exact: s is a multiple of 1/8
    if (static_cast<double>(m) / kPow10[k] != a) continue;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, m).ptr;
    const auto n = static_cast<int>(end - digits);
    if (d < 0) out += '-';
    if (k == 0) {
      out.append(digits, end);
      out += ".0";
    } else if (n > k) {
      out.append(digits, static_cast<size_t>(n - k));
      out += '.';
      out.append(end - k, end);
    } else {
      out += "0.";
      out.append(static_cast<size_t>(k - n), '0');
      out.append(digits, end);
    }
    return true;
  }
  return false;
}

}  // namespace

void AppendFloat(std::string& out, double d) {
  if (!AppendShortFixed(out, d)) AppendFloatShortest(out, d);
}

void AppendFloatShortest(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+inf" : "-inf";
    return;
  }
  // The shortest digits that read back as d, then laid out like %g: an
  // exponent below -4 or from 6 up uses e-notation.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, ae);
    out.append(eb, er.ptr);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
    out += ".0";
  } else {
    out.append(digits, int_digits);
    out += '.';
    out.append(digits + int_digits, nd - int_digits);
  }
}

}  // namespace internal

// Integer helpers --------------------------------------------------------------

Value MakeInt(Thread& t, const std::string& digits, int base) {
  return ParseInt(t.heap(), digits, base).value_or(Value::Int(0));
}

std::optional<Value> ParseInt(Heap& h, std::string_view text, int base) {
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  bool prefixed = false;
  if (text.size() - i >= 2 && text[i] == '0') {
    char p = text[i + 1] | 0x20;
    int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (pb != 0 && (base == 0 || base == pb)) {
      base = pb;
      i += 2;
      prefixed = true;
    }
  }
  std::string_view digits = text.substr(i);
  if (digits.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    // Like a literal: no leading zeros unless the number is zero.
    if (!prefixed && digits.size() > 1 && digits[0] == '0' &&
        digits.find_first_not_of('0') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    int dv = DigitValue(c);
    if (dv >= base) return std::nullopt;
    if (!overflow && (__builtin_mul_overflow(acc, static_cast<uint64_t>(base), &acc) ||
                      __builtin_add_overflow(acc, static_cast<uint64_t>(dv), &acc))) {
      overflow = true;
    }
  }
  if (!overflow) {
    if (!neg && acc <= static_cast<uint64_t>(INT64_MAX)) {
      return Value::Int(static_cast<int64_t>(acc));
    }
    if (neg && acc <= uint64_t{1} << 63) {
      return Value::Int(static_cast<int64_t>(0 - acc));
    }
  }
  // Beyond 64 bits, so never a value that fits int64.
  Mpz z;
  mpz_set_str(z.z, std::string(digits).c_str(), base);
  if (neg) mpz_neg(z.z, z.z);
  return Value(internal::BigInt::New(h, z.z));
}

std::optional<int64_t> Int64(Value v) {
  if (v.is_small_int()) return v.int_value();
  return std::nullopt;
}

double IntToDouble(Value v) {
  if (v.is_small_int()) return static_cast<double>(v.int_value());
  MpzView view(v);
  mpz_srcptr z = view.get();
  double d = BigToDouble(z);
  return mpz_sgn(z) < 0 ? -d : d;
}

std::string IntToString(Value v, int base) {
  if (v.is_small_int()) {
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, v.int_value(), base);
    return std::string(buf, r.ptr);
  }
  MpzView view(v);
  mpz_srcptr z = view.get();
  std::string out(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(out.data(), base, z);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Value IntFromDouble(Heap& h, double d) {
  double td = std::trunc(d);
  if (td >= -kTwo63 && td < kTwo63) return Value::Int(static_cast<int64_t>(td));
  Mpz z;
  mpz_set_d(z.z, td);
  return Value(internal::BigInt::New(h, z.z));
}

int IntSign(Value v) {
  if (v.is_small_int()) return v.int_value() < 0 ? -1 : v.int_value() > 0 ? 1 : 0;
  return mpz_sgn(MpzView(v).get());
}

uint64_t IntLow64(Value v) {
  if (v.is_small_int()) {
    int64_t i = v.int_value();
    return i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  }
  return mpz_getlimbn(MpzView(v).get(), 0);
}

Value IntFromUint64(Heap& h, uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
  Mpz z;
  mpz_set_ui(z.z, u);
  return Value(internal::BigInt::New(h, z.z));
}

}  // namespace fenra::starlark
